/*
 * Checks how the parser reports faulty texts: which code it gives, where the error span lies, and
 * whether the message is the parser's own or the catalogue's. Most of the work is done by one
 * table of cases, each run through parse_text and compared field by field. The smaller tests after
 * it fix exact offsets, the limits of the comma hint, how lines divide statements, and which error
 * is kept when several occur. Those last tests drive a Parser directly, because they look at its
 * state between calls.
 */
#include <gtest/gtest.h>

#include <string>

#include "lang_test_util.h"

namespace zeq::test {
namespace {

constexpr const char* kComma = "the items of a block are separated by spaces, not commas: show [name born]";
// Shared by the cases where a reserved word stands in the place of a table or a column. Case makes
// no difference there: "from where" and "from Where" get the same text.
constexpr const char* kReserved = "a word of the language cannot be a name here (it is reserved): choose another name";

// One faulty text and the report it must produce. The parser keeps its first error, so a text with
// several faults has to be described by the one that is met first.
struct ErrorCase {
  std::string text;
  // Many different faults share 10005, so for those cases it is the position and the message that
  // tell one fault from another.
  int32_t code;
  // The search runs from the end, so the string must be chosen so that its last occurrence is the
  // right one. In "from t where [a in []]" the string "]]" is found at 20, the bracket that closes
  // the empty list, while "]" alone would be found at 21, the bracket of the where block. In "from
  // t show [name name]" the plain word is enough: it finds the second name, at 18, which is the
  // one reported.
  std::string at;       // the offending token's text, found from the end; "" is the end of the text
  // Null is a check of its own: the case then fails if the parser supplies any message, even one
  // with the right meaning.
  const char* message;  // the parser's own message, or null for the catalogue's
};

// These strings must stay above kCases. All three are built at run time, in the order they are
// written, and the table joins k128 and k65 into its texts; placed below it, they would be read
// before they exist.
const std::string k128(128, 'c');
// Used as the qualifier in front of a dot, "ttt….c", while k128 stands alone as a table or a
// column name. Both are refused with 12101, the code that a reserved word in a name's place gets
// too.
const std::string k65(65, 't');

// Many cases sit one step past a limit. The sort block has 17 keys and is refused at the 17th, q;
// prev has 9 group columns and is refused at the ninth, i. The blob has 16382 hex digits, an even
// count, so it passes the check for odd digits and fails as 8191 bytes against 8190. 106752 days
// are 9223372800000000000 nanoseconds, more than a signed 64-bit count holds, while 106751 days
// still fit. When you change a limit, move its case along with it.
const ErrorCase kCases[] = {
    // Statements and the verb loop.
    {"from t where [a <> 1]", 12110, "<>", nullptr},
    {"from t show [a, b]", 10005, ",", kComma},
    {"from t show [x: upper(a, b)]", 12108, "upper", nullptr},
    {"from t take 10 skip", 10005, "", nullptr},
    {"from t take", 10005, "", nullptr},
    {"from t take 9223372036854775808", 10005, "9223372036854775808", nullptr},
    {"from t\nfrom u from v", 12112, "from", nullptr},
    {"", 10005, "", "nothing to run: the text holds no statement, only comments or blank lines"},
    {"\n\n; only a comment\n", 10005, "", "nothing to run: the text holds no statement, only comments or blank lines"},
    {"import x", 12111, "import", nullptr},
    {"macro", 80001, "macro", nullptr},
    {"select * from t", 10005, "select", nullptr},
    {"FROM t", 10005, "FROM", nullptr},
    {"[a]", 10005, "[", nullptr},
    {"from orders delete", 12610, "delete", "delete stands first: write \"delete T where [...]\" (reference §6.3)"},
    {"from t change", 12610, "change", "change stands first: write \"change T [...] where [...]\" (reference §6.2)"},
    {"from t into", 12610, "into", "into stands first: write \"into X from T ...\" (reference §6.4)"},
    {"from t from u", 12112, "from", nullptr},
    {"from where", 12101, "where", kReserved},
    {"from Where", 12101, "Where", kReserved},
    {"from orders foo", 10005, "foo", nullptr},
    {"from orders\nfoo", 12202, "foo", nullptr},
    {"from orders\n  [a]", 10005, "[", nullptr},
    {"from " + k128, 12101, k128, nullptr},
    {"from 5", 10005, "5", nullptr},
    {"from", 10005, "", nullptr},
    // Expressions.
    {"from t where [a in 1]", 10005, "1",
     "`in` expects a square-bracket set: a value list `in [\"a\", \"b\"]` or a sub-query `in [from t show [c]]`"},
    {"from t where [a in []]", 12107, "]]", "`in` needs at least one value"},
    {"from t where [a in [1 2]]", 10005, "2",
     "values in `in` / `not in` must be comma-separated, e.g. in [\"a\", \"b\"]"},
    {"from t where [a in [1, 2", 10005, "",
     "values in `in` / `not in` must be comma-separated, e.g. in [\"a\", \"b\"]"},
    {"from t where [a + 1 between 1 and 5]", 10005, "between", "`between` requires a column name on its left side"},
    {"from t where [a between 1 5]", 10005, "5", "`between LO and HI` requires `and` between the bounds"},
    {"from t where [x -1]", 10005, "-", nullptr},
    {"from t where [x- 1]", 10005, "-", nullptr},
    {"from t where [x = (1]", 10005, "]", nullptr},
    {"from t where [x = (1", 10006, "", nullptr},
    {"from t where [x =", 10005, "", nullptr},
    {"from t where [x = #tag]", 10005, "#tag", nullptr},
    {"from t show [x: [from u]]", 10005, "[from",
     "a query is not a value: [from ...] stands only after in; for one value of a query save it with into and attach "
     "that table (reference, chapter 9)"},
    {"from t where [p near [center: [1, 2] radius: -5]]", 10005, "]", "near: radius must be non-negative (meters)"},
    {"from t where [p near [centre: [1, 2] radius: 5]]", 10005, "centre", "expected a named field in the geo block"},
    {"from t where [p near [center [1, 2] radius: 5]]", 10005, "[1", "expected ':' after the field name"},
    {"from t where [p inside [[0, 0] [0, 1]]]", 10005, "]", "inside: a polygon needs at least 3 vertices"},
    {"from t where [p within [lat: [10 20] lon: [30, 40]]]", 10005, "20", nullptr},
    {"from t where [p within [lat: [a, 20] lon: [30, 40]]]", 10005, "a",
     "expected a number (geo coordinates / radius)"},
    {"from t where [x = [52.5 13.4]]", 10005, "13.4", nullptr},
    {"from t where [x = [52.5,", 10006, "", nullptr},
    // Literals.
    {"from t where [a = 12345678901234567]", 12306, "12345678901234567",
     "integer literal wider than 16 significant digits — number is Decimal64 (16 exact digits); store such keys as text"},
    {"from t where [a = 0.12345678901234567]", 12306, "0.12345678901234567",
     "a number literal with more than 16 significant digits — number is Decimal64 (16 exact digits); round it "
     "yourself, or keep it as text"},
    {"from t where [a = 1e385]", 12306, "1e385",
     "a number literal past the range of a number (about 1e-398 .. 9.99e384) — it would become infinite or zero; "
     "keep it as text"},
    {"from t where [a = 1e-399]", 12306, "1e-399",
     "a number literal past the range of a number (about 1e-398 .. 9.99e384) — it would become infinite or zero; "
     "keep it as text"},
    {"from t where [a = 1" + std::string(127, '0') + ".5]", 12303, "1" + std::string(127, '0') + ".5",
     "numeric literal too long (max 127 characters)"},
    {"from t where [a = \"\\x4\"]", 12307, "\"\\x4\"", "malformed escape in string literal — \\x needs two hex digits"},
    {"from t where [a = x\"0\"]", 10005, "x\"0\"", "x\"…\": two hex digits a byte - the count of digits is odd"},
    {"from t where [a = x\"zz\"]", 10005, "x\"zz\"",
     "x\"…\": only hex digits 0-9, a-f or A-F stand between the quotes, two a byte"},
    {"from t where [a = x\"" + std::string(16382, 'a') + "\"]", 10005, "x\"" + std::string(16382, 'a') + "\"",
     "x\"…\": a blob holds at most 8190 bytes"},
    {"from t where [a = 2023-02-29]", 12304, "2023-02-29", nullptr},
    {"from t where [a = 1900-02-29]", 12304, "1900-02-29", nullptr},
    {"from t where [a = 0000-01-01]", 12304, "0000-01-01", nullptr},
    {"from t where [a = 2024-1-1]", 12305, "2024-1-1", nullptr},
    {"from t where [a = 2024-01-01T24:00:00]", 12304, "2024-01-01T24:00:00", nullptr},
    {"from t where [a = 2024-01-01T00:00:00+01:07]", 12308, "2024-01-01T00:00:00+01:07", nullptr},
    {"from t where [a = 25:00:00]", 12304, "25:00:00", nullptr},
    {"from t where [a = 106752d]", 10008, "106752d",
     "an interval holds at most 106751 days (about 292 years): its unit is a nanosecond"},
    {"from t where [a = 9223372036854775808s]", 10008, "9223372036854775808s",
     "an interval holds at most 106751 days (about 292 years): its unit is a nanosecond"},
    {"from t where [a = 90M]", 82301, "90M", nullptr},
    {"from t where [a = {x}]", 82901, "{", nullptr},
    // Word primaries and keyword forms.
    {"from t show [x: f(y)]", 12203, "f", nullptr},
    {"from t show [x: median(y)]", 12502, "median",
     "in a show only sum, avg, min, max and count stand as a window over the rows; this one is a reduce entry"},
    {"from t show [x: sum(avg(y))]", 12502, "avg",
     "in a show only sum, avg, min, max and count stand as a window over the rows; this one is a reduce entry"},
    {"from t show [x: count/unique(y)]", 12502, "count",
     "in a show only sum, avg, min, max and count stand as a window over the rows; this one is a reduce entry"},
    {"from t show [x: match y [else 1]]", 12401, "match", nullptr},
    {"from t show [x: match y [1 then 2]]", 12401, "match", nullptr},
    {"from t show [x: match y [1 2]]", 12404, "2", nullptr},
    {"from t show [x: match y [1.5 then 2 else 3]]", 10005, "1.5", nullptr},
    {"from t show [x: cases [else 1]]", 12401, "cases", nullptr},
    {"from t show [x: cases [a 1 else 2]]", 12404, "1", nullptr},
    {"from t show [x: choose []]", 12107, "]]", nullptr},
    {"from t show [x: choose/not-none [a]]", 12204, "not-none",
     "choose already takes the first value that is not none: write choose [a b] - no refinement"},
    {"from t show [x: choose/first [a]]", 12204, "first",
     "unknown 'choose' refinement - expected /true or /positive, or none: choose [a b]"},
    {"from t show [x: join []]", 12107, "]]", nullptr},
    {"from t show [x: join/x [a]]", 12106, "join", nullptr},
    {"from t show [x: either(c)]", 12108, "either", nullptr},
    {"from t show [x: either(c, then: 1)]", 12108, "either", nullptr},
    {"from t show [x: either(c, 1, 2)]", 10005, "1", nullptr},
    {"from t show [x: either(c, then: 1, else: 2, 3)]", 12108, "either", nullptr},
    {"from t show [x: either]", 10005, "]", nullptr},
    {"from t show [x: is-none(y, z)]", 12108, "is-none", nullptr},
    {"from t show [x: not-none(y)]", 12203, "not-none",
     "not-none is not a word: write not is-none(x) - or not-blank(x) for a cell that holds something"},
    {"from t show [x: not-value(y)]", 12203, "not-value",
     "not-value is not a word: write not is-value(x) - or is-blank(x) for nothing here (none, never filled, empty "
     "text)"},
    {"from t show [x: not-empty(y)]", 12203, "not-empty",
     "not-empty is not a word: write not is-empty(x) - or not-blank(x) for a cell that holds something"},
    {"from t show [x: now(1)]", 10005, "1", nullptr},
    {"from t show [x: now/x()]", 12106, "now", nullptr},
    {"from t show [x: today/x()]", 12106, "today", nullptr},
    {"from t show [x: a.b.col]", 10005, ".", nullptr},
    {"from t show [x: this.tab.col.x]", 10005, ".", nullptr},
    {"from t show [x: tab.5]", 10005, "5", nullptr},
    // Built-in calls.
    {"from t show [x: upper()]", 12108, "upper", nullptr},
    {"from t show [x: upper/x(y)]", 12204, "x(", nullptr},
    {"from t show [x: round/to(y)]", 12108, "round", nullptr},
    {"from t show [x: round/up(y)]", 12204, "up", nullptr},
    {"from t show [x: start-of(d)]", 12104, "start-of",
     "start-of needs its period: start-of/week, start-of/month or start-of/year"},
    {"from t show [x: start-of/day(d)]", 12204, "day", nullptr},
    {"from t show [x: day-of/month(d)]", 12204, "month",
     "day-of/week is the day of the week (1 = Monday); day-of alone the day of the month"},
    {"from t show [x: to-date/x(y)]", 12204, "x(", nullptr},
    {"from t show [x: to-date(y, z)]", 12108, "to-date", nullptr},
    {"from t show [x: take-between(a, b)]", 12108, "take-between", nullptr},
    {"from t show [x: moving-avg(y, 0)]", 12514, "moving-avg",
     "the window size K must be a positive integer literal, e.g. moving-avg(x, 3)"},
    {"from t show [x: moving-avg(y, n)]", 12514, "moving-avg",
     "the window size K must be a positive integer literal, e.g. moving-avg(x, 3)"},
    {"from t show [x: moving-sum(y, 2.5)]", 12514, "moving-sum",
     "the window size K must be a positive integer literal, e.g. moving-avg(x, 3)"},
    {"from t show [x: extract(y z)]", 80001, "extract", nullptr},
    {"from t show [x: like(name, \"Vor%\", typos: 4)]", 10005, "4", "typos: takes a whole number from 0 to 3"},
    {"from t show [x: like(name, \"Vor%\", typos: x)]", 10005, "x)", "typos: takes a whole number from 0 to 3"},
    {"from t show [x: like(name)]", 12108, "like",
     "like takes a text, a pattern and, when typos are allowed, typos: N — like(name, \"Vor%\", typos: 1)"},
    {"from t show [x: like(name, pattern)]", 10005, "pattern",
     "the pattern of like is a text written in the query, in quotes: like(name, \"Vor%\")"},
    {"from t show [x: like(name, \"a\" + b)]", 10005, "\"a\"",
     "the pattern of like is a text written in the query, in quotes: like(name, \"Vor%\")"},
    {"from t show [x: like(name, \"" + std::string(256, 'a') + "\")]", 10005, "\"" + std::string(256, 'a') + "\"",
     "a like pattern holds at most 255 letters"},
    {"from t show [x: like(name, \"a\", fuzz: 1)]", 10005, "fuzz",
     "like takes a text, a pattern and, when typos are allowed, typos: N — like(name, \"Vor%\", typos: 1)"},
    {"from t show [x: payment(amount: a, rate: r)]", 10005, "payment", "the field periods: is missing"},
    {"from t show [x: balance(amount: a, rate: r, periods: n)]", 10005, "balance", "the field after: is missing"},
    {"from t show [x: compound(amount: a, after: k, rate: r, periods: n)]", 10005, "after",
     "compound and payment take named fields, in any order: amount:, rate: and periods:"},
    {"from t show [x: balance(size: a)]", 10005, "size",
     "balance takes named fields, in any order: amount:, rate:, periods: and after:"},
    {"from t show [x: compound(amount: a, amount: b, rate: r, periods: n)]", 10005, "amount", "a field is given twice"},
    {"from t show [x: is-duplicate([])]", 12107, "])", nullptr},
    {"from t show [x: is-duplicate(a)]", 10005, "a)", nullptr},
    {"from t show [x: is-duplicate/x([a])]", 12106, "is-duplicate", nullptr},
    {"from t show [x: is-duplicate([t.a.b])]", 10005, ".", nullptr},
    {"from t show [x: is-duplicate([exact(a b)])]", 10005, "b", "exact(…) takes one column: exact(sku)"},
    {"from t show [x: is-duplicate([exact(5)])]", 10005, "5", "exact(…) takes a column: exact(sku), exact(t.sku)"},
    // Neighbours.
    {"from t show [x: prev(y, step: 2, step: 3)]", 10005, "step", nullptr},
    {"from t show [x: prev(y, step: 0)]", 12506, "0", nullptr},
    {"from t show [x: prev(y, limit: -1)]", 12506, "-", nullptr},
    {"from t show [x: prev(y, [p or q r])]", 12405, "p", nullptr},
    {"from t show [x: prev(y, [p q or r])]", 12405, "p", nullptr},
    {"from t show [x: prev(y, [])]", 12107, "])", nullptr},
    {"from t show [x: prev(y, [a], [b])]", 10005, "[", nullptr},
    {"from t show [x: prev(y, [a b c d e f g h i])]", 12507, "i", nullptr},
    {"from t show [x: prev(y, foo: 1)]", 10005, "foo", nullptr},
    {"from t show [x: prev(y z)]", 10005, "z", nullptr},
    {"from t show [x: prev(y,", 10006, "", nullptr},
    {"from t show [x: prev/first(y)]", 12204, "prev", nullptr},
    // Windows.
    {"from t show [x: row-number(y)]", 12108, "y",
     "row-number takes no value, only a group as a block of columns: row-number() or row-number([category])"},
    {"from t show [x: rank()]", 12108, "rank", nullptr},
    {"from t show [x: share(y, z)]", 10005, "z",
     "share takes its group as a block of columns: share(amount, [region])"},
    {"from t show [x: avg(y, z)]", 10005, "z",
     "a window aggregate takes its group as a block of columns: avg(total, [category])"},
    {"from t show [x: sum()]", 12108, "sum", nullptr},
    {"from t show [x: running-sum/x(y)]", 12204, "running-sum", nullptr},
    {"from t show [x: " + k128 + "]", 12101, k128, nullptr},
    {"from t show [x: " + k65 + ".c]", 12101, k65, nullptr},
    // Row verbs.
    {"from t where [x y or z]", 12405, "x", nullptr},
    {"from t where []", 12402, "]", nullptr},
    {"from t where x", 10005, "x", nullptr},
    {"from t where", 10006, "", nullptr},
    {"from t sort [a]", 12503, "]", nullptr},
    {"from t sort []", 12107, "", nullptr},
    {"from t sort [a asc b desc c asc d asc e asc f asc g asc h asc i asc j asc k asc l asc m asc n asc o asc p asc "
     "q asc]",
     10005, "q", nullptr},
    {"from t show [name name]", 12604, "name",
     "two fields would have one name: give one a label - show [order: orders.id  item: items.id]"},
    {"from t show [Name: x name]", 12604, "name",
     "two fields would have one name: give one a label - show [order: orders.id  item: items.id]"},
    {"from t show [exact(name) name]", 12604, "name",
     "two fields would have one name: give one a label - show [order: orders.id  item: items.id]"},
    {"from t show [u.id v.id]", 12604, "id",
     "two fields would have one name: give one a label - show [order: orders.id  item: items.id]"},
    {"from t show [from]", 12101, "from", kReserved},
    {"from t show []", 12107, "", nullptr},
    {"from t show/uniq [a]", 12204, "uniq", nullptr},
    {"from t show [m: mask(name)]", 12104, "mask",
     "mask takes its kind: mask/stars(x) shows every character as *, mask/stable(x) a stable pseudonym of the same "
     "shape"},
    {"from t show [m: mask/dots(name)]", 12204, "dots", nullptr},
    {"from t show [m: mask/stars(name, around: \"x\")]", 10005, "around", nullptr},
    {"from t follow/many orders", 12204, "many",
     "'follow/many' does not exist — follow already returns every linked row: write 'follow <table>'"},
    {"from t follow/back/x", 12106, "/", nullptr},
    {"from t follow/sideways x", 12204, "sideways", nullptr},
    {"from t follow and", 12101, "and", kReserved},
    {"from t with orders [x]", 12104, "with",
     "with keeps the rows that have or lack a link and names which: with/any orders [] (also /none, /any-back, "
     "/none-back); a computed column is written in show: show [y: x + 1]"},
    {"from t with/any/back t []", 12106, "/",
     "a verb takes one refinement, one word: with/any-back, not with/any/back"},
    {"from t with/some t []", 12204, "some", "with takes one of any, none, any-back, none-back"},
    {"from t with/any t", 10006, "", nullptr},
    {"from t with/any t [a b or c]", 12405, "a", nullptr},
};

// The EXPECT checks let the loop go on, so one run lists every case that differs. Only the ASSERT
// stops it, and that one guards against a mistake in the table itself.
TEST(SyntaxErrors, Table) {
  for (const ErrorCase& c : kCases) {
    Outcome o = parse_text(c.text);
    // An empty at stands for the end of the text. That also covers empty blocks of sort and show:
    // "from t sort []" is reported at 14, behind the closing bracket, whereas an empty choose or
    // join block is reported at the bracket.
    uint32_t start = static_cast<uint32_t>(c.at.empty() ? c.text.size() : c.text.rfind(c.at));
    // The end is known only for errors at the end of the text, where the span is empty and both
    // offsets are equal. For the other cases 0 is just a filler that is not compared, because at
    // may hold more than the token: "[from" and "x)" carry extra characters merely to find the
    // right place.
    uint32_t end = c.at.empty() ? start : 0;
    // The blob case is more than 16000 characters long, so the text shown with a failure is cut to
    // 200.
    SCOPED_TRACE(c.text.size() > 200 ? c.text.substr(0, 200) : c.text);
    // If at does not occur in the text, rfind answers npos, which the cast above turns into the
    // largest 32-bit value. The same cast here makes the two comparable, so a typing mistake in
    // the table stops the test instead of looking like a wrong offset from the parser.
    ASSERT_NE(start, static_cast<uint32_t>(std::string::npos));
    EXPECT_FALSE(o.ok);
    // The shown text is added to the failure output because the number alone does not say which of
    // several faults the parser saw.
    EXPECT_EQ(o.code, c.code) << o.shown;
    EXPECT_EQ(o.start, start);
    if (c.at.empty()) {
      EXPECT_EQ(o.end, end);
    }
    if (c.message) {
      EXPECT_EQ(o.message, c.message);
    } else {
      // Without a message of its own, the error must be shown with exactly the catalogue's text
      // for its code. A parser that repeats the catalogue's wording as its own message fails the
      // first of these two checks.
      EXPECT_FALSE(o.own_message) << o.message;
      EXPECT_EQ(o.shown, error_message(static_cast<ErrorCode>(c.code)));
    }
  }
}

// The table compares end offsets only at the end of the text; here they are fixed for tokens in
// the middle as well.
TEST(SyntaxErrors, SpansOfTheBriefsExamples) {
  Outcome ne = parse_text("from t where [a <> 1]");
  // Offsets count from 0 and the end is exclusive: "from t where [" takes 14 characters, a is at
  // 14, the space at 15, and "<>" fills 16 and 17, so the end is 18.
  EXPECT_EQ(ne.start, 16u);
  EXPECT_EQ(ne.end, 18u);
  EXPECT_EQ(ne.shown, "not-equal is written != in ZEQ (<> is the SQL spelling)");
  Outcome skip = parse_text("from t take 10 skip");
  EXPECT_EQ(skip.code, 10005);
  // The word skip is accepted and what fails is the number expected after it. The text is 19
  // characters long, so the span is empty and lies at 19, not on skip.
  EXPECT_EQ(skip.start, 19u);
  EXPECT_EQ(skip.end, 19u);
  Outcome comma = parse_text("from t show [a, b]");
  // The span covers the comma alone, at 14, not the item before or after it.
  EXPECT_EQ(comma.start, 14u);
  EXPECT_EQ(comma.end, 15u);
}

// A stray comma is reported with 10005 like many other faults, so own_message is what shows
// whether the hint was added. Inside a call a comma is the normal separator, and advice to use
// spaces would mislead there.
TEST(SyntaxErrors, CommaHintOnlyInsideSquareBrackets) {
  // A comma inside the parentheses of a call within a block gets no hint.
  Outcome call = parse_text("from t show [x: upper(a b, c)]");
  EXPECT_EQ(call.code, 10005);
  EXPECT_FALSE(call.own_message);
  // Brackets inside strings and comments do not count.
  Outcome in_string = parse_text("from t where [a = \"[\"] take 1 , 2");
  // Counting raw characters would give two opening brackets and one closing bracket before the
  // comma, as if a block were still open. The bracket in the string must be left out, which brings
  // the depth back to 0.
  EXPECT_EQ(in_string.code, 10005);
  EXPECT_FALSE(in_string.own_message);
  Outcome commented = parse_text("from t ; [ note\n  take 1 , 2");
  // The bracket in the comment has no partner. If it counted, the comma on the next line would
  // seem to stand inside a block. The indented second line still belongs to the same statement.
  EXPECT_EQ(commented.code, 10005);
  EXPECT_FALSE(commented.own_message);
  // No bracket at all comes before this comma, the plain case of depth 0.
  Outcome outside = parse_text("from t , u");
  EXPECT_FALSE(outside.own_message);
}

// An indented line continues the statement, while a line that starts at the margin begins a new
// one. The table holds the failing side of this rule: foo after "from orders" gives 10005 on the
// same line but 12202 at the start of the next.
TEST(SyntaxErrors, StatementsOnTheirOwnLines) {
  // Blank lines do not end a statement as long as the next line with text is indented, and the
  // first statement may itself be indented.
  EXPECT_TRUE(parse_text("\n\n  from orders where [a = 1]\n  sort [a asc]\n\n  take 3").ok);
  Outcome two = parse_text("from orders\nfrom items");
  EXPECT_TRUE(two.ok);
  // The tree holds one dump for each statement, joined by a newline, so this also proves that the
  // second line was not read as part of the first.
  EXPECT_EQ(two.tree, "scan:orders\nscan:items");
  // parse_statement answers false at a separator without setting an error. A run over a whole text
  // has to step past it and go on, not take that false for a failure.
  EXPECT_TRUE(parse_text("from a\n\n;;\n\nfrom b").ok);
}

// parser_init already reads the first token, so an error can be set before parse_statement is
// called. Code that prepares a parser must not clear or overlook it.
TEST(SyntaxErrors, ErrorTokenFirstIsStoredBeforeParsing) {
  Parser p;
  const char text[] = "<> from t";
  parser_init(&p, text, sizeof(text) - 1);
  EXPECT_TRUE(p.error_set);
  EXPECT_EQ(p.error_code, ErrorCode::not_equal_spelling);
  // The bad token "<>" covers offsets 0 and 1, so its exclusive end is 2.
  EXPECT_EQ(p.error_span.end_offset, 2u);
  // Once an error is set, advancing yields the end token although " from t" is still unread. Loops
  // that run until the end token therefore stop soon after a failure.
  parser_advance(&p);
  EXPECT_EQ(p.current.kind, LexTokenKind::end);
  // Taken after the first advance, so that the second can be shown to leave the lexer where it
  // was.
  uint32_t position = p.lexer.position;
  parser_advance(&p);
  EXPECT_EQ(p.lexer.position, position);  // the lexer is never read again
}

// The first error is the one kept, since later ones are often only its consequences. Running out
// of memory is the exception: it replaces whatever was stored and is not replaced in turn.
TEST(SyntaxErrors, OutOfMemoryReplacesAnEarlierError) {
  Parser p;
  const char text[] = "x";
  parser_init(&p, text, 1);
  parser_fail(&p, ErrorCode::malformed_input);
  // An error is already set, so both the code and the message of this call are dropped.
  parser_fail_message(&p, ErrorCode::unknown_verb, "ignored");
  EXPECT_EQ(p.error_code, ErrorCode::malformed_input);
  // The code is taken but the message is not: error_message stays null for out_of_memory, as the
  // test with refused allocations also expects.
  parser_fail_message(&p, ErrorCode::out_of_memory, "never kept");
  EXPECT_EQ(p.error_code, ErrorCode::out_of_memory);
  EXPECT_EQ(p.error_message, nullptr);
  // An ordinary failure reported afterwards, for example while callers return, must not hide that
  // memory ran out.
  parser_fail(&p, ErrorCode::malformed_input);
  EXPECT_EQ(p.error_code, ErrorCode::out_of_memory);
}

}  // namespace
}  // namespace zeq::test
