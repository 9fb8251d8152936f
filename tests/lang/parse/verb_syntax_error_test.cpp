// The syntax errors of reduce, group, pivot, attach, append and diff: each
// text fails at one span with one code and, where the parser has its own,
// one message.
#include <gtest/gtest.h>

#include <string>

#include "lang_test_util.h"

namespace zeq::test {
namespace {

// The messages are compared in full with what the parser gives, so rewording one in the parser
// means changing it here as well.
const char kComma[] = "the items of a block are separated by spaces, not commas: show [name born]";
const char kReserved[] = "a word of the language cannot be a name here (it is reserved): choose another name";
const char kNeedAggregate[] =
    "a reduce entry must contain at least one aggregate (count/sum/min/max/avg/median/percentile/stddev/variance): "
    "write the call with its parentheses, as in reduce [n: count() total: sum(amount)]";
// For arithmetic over aggregates without a label: sum(a) - sum(b) is reported on the word reduce,
// 7 to 13, and not on the expression.
const char kNeedNameArith[] = "a computed reduce entry needs a name, e.g. \"d: sum(a) - sum(b)\"";
// For a call around an aggregate, as in round(avg(x)), reported on the call name at 15 to 20. The
// row (avg(x)) * x also gets it, but on the verb.
const char kNeedNameCall[] = "a computed reduce entry needs a name, e.g. \"a: round/to(avg(x), 2)\"";
const char kQuartilesLabel[] = "quartiles of an expression needs a label: q: quartiles(total * 2)";
// Expected inside a reduce too, when an aggregate stands in the argument of another: avg(sum(x))
// fails on the inner sum.
const char kAggregateInShow[] =
    "in a show only sum, avg, min, max and count stand as a window over the rows; this one is a reduce entry";
// Reported on the second occurrence: in [start: a start: b] the span 30 to 35 is the later start.
const char kOptionTwice[] = "group/ranges: an option is given twice - start:, end: and gap: once each";
// Reported on the option word and not on its value: gap: x fails at 30 to 33.
const char kGapLiteral[] = "gap: takes a number or an interval - gap: 1, gap: 5d, gap: 30m";
const char kTakeColumn[] = "start: and end: take a column - start: start_date end: end_date";
const char kNeedStart[] = "group/ranges needs start: - group/ranges [client_id start: start_date end: end_date]";
const char kEmptyColumn[] = "a pivot column is named by its text, and \"\" names none - give it a header: blank: \"\"";
// The span is the opening bracket, since the link before it is valid and the block is what is
// refused.
const char kLinkTakesNoBlock[] =
    "a link joins by itself: 'attach <table>.<link>' takes no block (to join on values, name the table: "
    "'attach <table> [a.x = b.y]')";
// Also given for a call on a column: upper(a.x) = b.x fails just as a.x = 5 does, both on the
// opening bracket.
const char kCompareColumns[] =
    "an attach condition compares a column of each table (a.x = b.y); to join along the link write "
    "'attach <table>' with no block, and filter with where";
// Covers a missing bracket, a missing query and a diff inside the brackets, each with its own
// span.
const char kAppendQuery[] = "append takes a query in brackets: append [from t show [...]]";
// This message and some below contain characters outside ASCII, and the comparison is exact, so
// the encoding of the file matters.
const char kSideMessage[] = "a side of diff is a table or a sub-query [from …]";
const char kNothingElse[] = "the diff block holds the key columns and precision: — nothing else";
const char kExactColumn[] = "exact(…) takes a key column: exact(doc)";
// Differs from the message above by one word: exact(5) holds no column, while exact(a b) holds a
// valid one and fails on the second.
const char kExactOneColumn[] = "exact(…) takes one key column: exact(doc)";
// Applies to numbers, intervals and per-column values alike: 0, 0.000, 0s and [p: 0] all fail on
// the value.
const char kAboveZero[] = "precision must be above zero: a difference smaller than it does not count";
// A negative precision ends up here and not with the message above: -1 fails on the minus sign
// alone, 23 to 24.
const char kNumberOrInterval[] = "precision is a number or an interval: precision: 0.01, precision: 1s";
// Reported on the word diff, since it is the missing key and not the precision value that makes
// the statement wrong.
const char kPrecisionNeedsKey[] =
    "precision needs a key: diff a b [key  precision: …]; without a key whole rows are compared";

// Overlong names of different lengths, because the places that take a name differ in their limits:
// 128 characters for column names and labels, 100 for a quartiles label, 65 for a table name or a
// pivot cell. These strings are built at start-up in order of definition, so they must stay above
// kCases, which copies them.
const std::string k128(128, 'c');
const std::string k100(100, 'c');
const std::string kT65(65, 't');
const std::string kC65(65, 'c');
// A valid grouped reduce to put in front of pivot. It is 37 characters long including the final
// space, so the pivot word spans 37 to 42 and a change to this text shifts every row that uses it.
const std::string kG = "from t group [k] reduce [n: count()] ";

struct ErrorCase {
  // A string and not a pointer, since some rows are joined from the pieces above and the row must
  // own the result.
  std::string text;
  int32_t code;
  // Offsets count from 0 and the end is exclusive: in "from t reduce []" the verb covers 7 to 13.
  // When the text stops too early both offsets equal its length, as 13 and 13 for "from t reduce".
  uint32_t start;
  uint32_t end;
  const char* message;  // the parser's own, or null for the catalogue's
};

// Mistakes concerning a whole stage are reported on its verb, those of one token on that token.
// Duplicate names are found without regard to case, Total against total, and across group keys and
// reduce entries; a qualified key counts by its column, so t.region clashes with region. A lone
// precision and a repeated option are refused even though each part is well formed by itself.
const ErrorCase kCases[] = {
    {"from t reduce []", 12107, 7, 13, nullptr},
    {"from t reduce", 10006, 13, 13, nullptr},
    {"from t reduce sum(x)", 10005, 14, 17, nullptr},
    {"from t reduce [sum(x) sum(y)]", 11304, 7, 13, nullptr},
    {"from t reduce [Total: sum(x) total: count()]", 11304, 7, 13, nullptr},
    {"from t reduce [n: count() N: sum(x)]", 11304, 7, 13, nullptr},
    {"from t reduce [sum(a) - sum(b)]", 10005, 7, 13, kNeedNameArith},
    {"from t reduce [d: 2 * 3]", 10005, 7, 13, kNeedAggregate},
    {"from t reduce [a: x + 1]", 10005, 7, 13, kNeedAggregate},
    {"from t reduce [(avg(x)) * x]", 10005, 7, 13, kNeedNameCall},
    {"from t reduce [d: sum(a) -sum(b)]", 10005, 25, 26, nullptr},
    {"from t reduce [round(avg(x))]", 10005, 15, 20, kNeedNameCall},
    {"from t reduce [round/to(avg(x), 2)]", 10005, 15, 20, nullptr},
    {"from t reduce [from: sum(x)]", 12101, 15, 19, kReserved},
    {"from t reduce [Where: sum(x)]", 12101, 15, 20, kReserved},
    {"from t reduce [x]", 10005, 15, 16, nullptr},
    {"from t reduce [x", 10005, 15, 16, nullptr},
    {std::string("from t reduce [") + k128 + ": count()]", 12101, 15, 143, nullptr},
    {"from t reduce [n: count()", 10006, 25, 25, nullptr},
    {"from t reduce [n: count(), s: sum(x)]", 10005, 25, 26, kComma},
    {"from t reduce [s: sum()]", 10005, 23, 24, nullptr},
    {"from t reduce [a: avg(sum(x))]", 12502, 22, 25, kAggregateInShow},
    {"from t reduce [quartiles(price * 2)]", 10005, 15, 24, kQuartilesLabel},
    {std::string("from t reduce [") + k100 + ": quartiles(p)]", 12101, 15, 115, nullptr},
    {"from t reduce [q: quartiles(p]", 10005, 29, 30, nullptr},
    {"from t reduce [q: quartiles(sum(p))]", 12502, 28, 31, kAggregateInShow},
    {"from t group [] reduce [count()]", 12107, 7, 12, nullptr},
    {"from t group [region]", 12504, 7, 12, nullptr},
    {"from t group [k] where [x]", 12504, 7, 12, nullptr},
    {"from t group [region] reduce [region: count()]", 11304, 7, 12, nullptr},
    {"from t group [Region] reduce [region: count()]", 11304, 7, 12, nullptr},
    {"from t group [a: x A: y] reduce [n: count()]", 11304, 7, 12, nullptr},
    {"from t group [t.region] reduce [region: count()]", 11304, 7, 12, nullptr},
    {"from t group [exact(sku) sku] reduce [n: count()]", 11304, 7, 12, nullptr},
    {"from t group/other [x] reduce [n: count()]", 12204, 13, 18, nullptr},
    {"from t group region reduce [n: count()]", 10005, 13, 19, nullptr},
    {"from t group [5] reduce [n: count()]", 10005, 14, 15, nullptr},
    {"from t group [k", 10005, 15, 15, nullptr},
    {"from t group [a.", 10005, 16, 16, nullptr},
    {"from t group [a.b.c] reduce [n: count()]", 10005, 17, 18, nullptr},
    {std::string("from t group [") + k128 + ": x] reduce [n: count()]", 12101, 14, 142, nullptr},
    {std::string("from t group [") + kT65 + ".c] reduce [n: count()]", 12101, 14, 79, nullptr},
    {"from t group [k] reduce []", 12107, 17, 23, nullptr},
    {"from t group/ranges [client_id end: e] reduce [n: count()]", 12107, 7, 12, kNeedStart},
    {"from t group/ranges [start: a start: b] reduce [n: count()]", 10005, 30, 35, kOptionTwice},
    {"from t group/ranges [start: f(x)] reduce [n: count()]", 10005, 21, 26, kTakeColumn},
    {"from t group/ranges [start: 5] reduce [n: count()]", 10005, 21, 26, kTakeColumn},
    {"from t group/ranges [start: d gap: x] reduce [n: count()]", 10005, 30, 33, kGapLiteral},
    {"from t group/ranges [start: a.5] reduce [n: count()]", 10005, 30, 31, nullptr},
    {"from t group/ranges [start: a.b.c] reduce [n: count()]", 10005, 31, 32, nullptr},
    {"from t group/ranges [start: a.b(x)] reduce [n: count()]", 10005, 31, 32, nullptr},
    {"from t pivot [by: k cols: [a]]", 12508, 7, 12, nullptr},
    {kG + "pivot [cols: [a]]", 12509, 37, 42, nullptr},
    {kG + "pivot [by: k]", 12512, 37, 42, nullptr},
    {kG + "pivot [by: k cols: []]", 12512, 37, 42, nullptr},
    {kG + "pivot [by: k cols: [a] other: x]", 10005, 60, 65, nullptr},
    {kG + "pivot [by: k cols: [a] cell]", 10005, 60, 64, nullptr},
    {kG + "pivot [by: k cols: [a] 5]", 10005, 60, 61, nullptr},
    {kG + "pivot [by: k cols: [a]", 10005, 59, 59, nullptr},
    {kG + "pivot [by: k cols: [a", 10006, 58, 58, nullptr},
    {kG + "pivot [by: " + k128 + " cols: [a]]", 12101, 48, 176, nullptr},
    {kG + "pivot [by: k cols: [a] cell: " + kC65 + "]", 12101, 66, 131, nullptr},
    {kG + "pivot [by: 5 cols: [a]]", 10005, 48, 49, nullptr},
    {kG + "pivot [by: k cols: [\"\"]]", 12101, 57, 59, kEmptyColumn},
    {kG + "pivot [by: k cols: [1.5]]", 10005, 57, 60, nullptr},
    {kG + "pivot [by: k cols: [" + k128 + ": 1]]", 12101, 57, 185, nullptr},
    {kG + "pivot [by: k cols: a]", 10005, 56, 57, nullptr},
    {kG + "pivot by: k", 10005, 43, 45, nullptr},
    {"from t group [k] reduce [r: round(sum(x) / count())] pivot [by: k cols: [a] cell: r]", 80001, 53, 58, nullptr},
    {"from t group [k] reduce [r: k + sum(x)] pivot [by: k cols: [a] cell: r]", 80001, 40, 45, nullptr},
    {std::string("from t group [k] reduce [r: round(avg(x))] pivot [by: k cols: [") + k128 + "]]", 80001, 43, 48,
     nullptr},
    {"from t attach/", 10005, 14, 14, nullptr},
    {"from t attach/right b", 12204, 14, 19, nullptr},
    {"from t attach/left/inner b", 12106, 18, 19, nullptr},
    {"from t attach b [x = b.x]", 10005, 16, 17, nullptr},
    {"from t attach b [a.x = 5]", 12403, 16, 17, kCompareColumns},
    {"from t attach b [upper(a.x) = b.x]", 12403, 16, 17, kCompareColumns},
    {"from t attach b.link [a.x = b.x]", 12403, 21, 22, kLinkTakesNoBlock},
    {"from t attach b [a.x = b.x or a.y = b.y]", 12403, 16, 17, nullptr},
    {"from t attach b [a.x = b.x  a.y]", 12403, 16, 17, nullptr},
    {"from t attach b []", 12402, 17, 18, nullptr},
    {"from t attach b [a.x = b.x or a.y = b.y  a.z = b.z]", 12405, 17, 18, nullptr},
    {"from t append from t2", 10005, 14, 18, kAppendQuery},
    {"from t append", 10005, 13, 13, kAppendQuery},
    {"from t append [diff a b [k]]", 10005, 15, 19, kAppendQuery},
    {"from t append [from t2", 10006, 22, 22, nullptr},
    {"from t append [from t2 show [a] x]", 10005, 32, 33, nullptr},
    {"diff a b [precision: 1]", 10005, 0, 4, kPrecisionNeedsKey},
    {"diff a b [k precision: 0]", 10005, 23, 24, kAboveZero},
    {"diff a b [k precision: 0.000]", 10005, 23, 28, kAboveZero},
    {"diff a b [k precision: 0s]", 10005, 23, 25, kAboveZero},
    {"diff a b [k precision: [p: 0]]", 10005, 27, 28, kAboveZero},
    {"diff a b [k precision: -1]", 10005, 23, 24, kNumberOrInterval},
    {"diff a b [k precision: x]", 10005, 23, 24, kNumberOrInterval},
    {"diff a b [k precision: \"1\"]", 10005, 23, 26, kNumberOrInterval},
    {"diff/any a b [k]", 12204, 5, 8, nullptr},
    {"diff /all a b [k]", 10005, 5, 6, nullptr},
    {"diff [a] b [k]", 10005, 6, 7, kSideMessage},
    {"diff a [from b", 10006, 14, 14, nullptr},
    {"diff a b [k name: 1]", 10005, 12, 16, kNothingElse},
    {"diff a b [k 5]", 10005, 12, 13, nullptr},
    {"diff a b [exact(5)]", 10005, 16, 17, kExactColumn},
    {"diff a b [exact(a b)]", 10005, 18, 19, kExactOneColumn},
    {"diff a b [from]", 12101, 10, 14, kReserved},
    {"diff a b [exact(from)]", 12101, 16, 20, kReserved},
    {std::string("diff a b [") + k128 + "]", 12101, 10, 138, nullptr},
    {std::string("diff a b [k precision: [") + k128 + ": 1]]", 12101, 24, 152, nullptr},
    {"diff a b [k precision: [p 1]]", 10005, 26, 27, nullptr},
    {"diff a b [k precision: [p: 1]", 10005, 29, 29, nullptr},
    {"diff a b", 10006, 8, 8, nullptr},
    {"diff a b k", 10005, 9, 10, nullptr},
    {"diff a", 10005, 6, 6, nullptr},
    {"diff [from a b [k]", 10005, 13, 14, nullptr},
    {"diff a b [k", 10005, 11, 11, nullptr},
};

// Checks all the fields of each row without stopping, so one run shows every row that is off and
// whether its code, span or message moved.
TEST(VerbSyntaxErrors, Table) {
  for (const ErrorCase& c : kCases) {
    Outcome o = parse_text(c.text);
    EXPECT_FALSE(o.ok) << c.text;
    // The shown text is added to the failure output, as the bare code says little when it differs.
    EXPECT_EQ(o.code, c.code) << c.text << "\n  " << o.shown;
    EXPECT_EQ(o.start, c.start) << c.text;
    EXPECT_EQ(o.end, c.end) << c.text;
    // A null message in the row means that the parser must have set none of its own, so a new
    // custom message also fails the row until it is entered in the table.
    EXPECT_EQ(o.message, c.message ? c.message : "") << c.text;
  }
}

}  // namespace
}  // namespace zeq::test
