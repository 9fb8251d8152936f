// The index-kind passports through the export: the same bytes on every call,
// the document as Python's json reads it, member by member and in order, and
// the buffer rules at the edge of fitting.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/python.h"
#include "zeq.h"

namespace zeq {
namespace {

// Holds the exported JSON against fixed expectations. The helper reads it through a 64 KiB buffer
// and returns just the bytes the call counts, without the ending zero; a result of zero or less
// fails the expectation and yields an empty string. The tests then pin the text's two ends, hand
// the whole to a Python script that compares its structure, and size a buffer from its length to
// probe the limits.
std::string passports() {
  std::vector<char> out(1 << 16);
  const int64_t n = zeq_index_kinds_json(out.data(), static_cast<int64_t>(out.size()));
  EXPECT_GT(n, 0);
  return n > 0 ? std::string(out.data(), static_cast<size_t>(n)) : std::string();
}

TEST(IndexKindPassports, SameBytesOnEveryCallAndTheDocumentsEdges) {
  const std::string first = passports();
  EXPECT_EQ(first, passports());
  // A backward search that starts at 0 can match only at the very beginning, so 0 means the
  // document opens with this text.
  EXPECT_EQ(
      first.rfind(R"J({"kinds":[{"name":"pages","default":true,"forms":[{"form":"key","types":["number","date",)J", 0),
      0u);
  const std::string tail = R"J("storage":"memory; sidecar <db>.zeq-stats for a database over 4 GB (disposable)"}]})J";
  // Sizes are unsigned: on a document shorter than the tail the subtraction below would wrap
  // round, so the test must stop here first.
  ASSERT_GE(first.size(), tail.size());
  EXPECT_EQ(first.substr(first.size() - tail.size()), tail);
  EXPECT_NE(first.find(R"J("like \"x%\"","like \"%x\"")J"), std::string::npos);
  EXPECT_EQ(first.find('\n'), std::string::npos);
}

// The hook keeps each object as a list of pairs, so the order of members and repeated names count
// in the comparison, which a dict would hide. For the second line the text is parsed again and
// written without spaces and with non-ASCII characters unescaped; only a document already in that
// form comes back unchanged.
constexpr char kModel[] = R"PY(
import json, sys
text = open(sys.argv[1], encoding="utf-8").read()
doc = json.loads(text, object_pairs_hook=lambda pairs: pairs)
def plain(v):
    if isinstance(v, list) and v and isinstance(v[0], tuple):
        return [(k, plain(x)) for k, x in v]
    if isinstance(v, list):
        return [plain(x) for x in v]
    return v
want = [("kinds", [[
  ("name", "pages"), ("default", True),
  ("forms", [
    [("form", "key"), ("types", ["number", "date", "time", "datetime"]),
     ("accelerates", ["=", "<", "<=", ">", ">=", "between", "in [list]", "in [subquery]",
                      "or-chain of = on the same column"]),
     ("benefit_depends_on", "ranges: clustering (values of nearby rows close together \u2014 insert order, "
      "defrag sort); = / in on scattered values: how many distinct values a page holds (value filter, built "
      "at the column's first such filter)")],
    [("form", "text"), ("types", ["text"]),
     ("accelerates", ["=", "in [list]", 'like "x%"', 'like "%x"', "contains"]),
     ("benefit_depends_on", 'clustering for like "x%" / like "%x"; = / in also on scattered values (value '
      "filter); for contains: how rare the needle's character pairs are per page (bigram filter)")],
    [("form", "geo-point"), ("types", ["geo-point"]), ("accelerates", ["within", "near", "inside"]),
     ("benefit_depends_on", "clustering: nearby rows close together in space")]]),
  ("never_accelerates", ["negation: !=, not in, not [...]", "or across different columns",
                         "expressions over the column (upper(x) = ..., x * 2 > ...)",
                         "contains with a needle shorter than 2 folded bytes",
                         "bool / blob / vector / link columns (not indexable)"]),
  ("build_cost", "one pass over the table at its first filter"),
  ("write_cost", "small: a written page's summary is refreshed lazily on the next read"),
  ("storage", "memory; sidecar <db>.zeq-stats for a database over 4 GB (disposable)")]])]
got = plain(doc)
print("same" if got == want else "differs: " + repr(got))
print("compact" if json.dumps(json.loads(text), separators=(",", ":"), ensure_ascii=False) == text else "spaced")
)PY";

TEST(IndexKindPassports, EveryMemberInItsPlace) {
  const std::vector<std::string> lines = testing::run_python_over("passports", kModel, passports());
  EXPECT_EQ(lines, (std::vector<std::string>{"same", "compact"}));
}

TEST(IndexKindPassports, BufferEdges) {
  const std::string whole = passports();
  // One byte more than the text, for the ending zero; the call must accept exactly this size and
  // still report the length without it.
  const auto need = static_cast<int64_t>(whole.size()) + 1;
  std::vector<char> out(static_cast<size_t>(need), 'x');
  EXPECT_EQ(zeq_index_kinds_json(out.data(), need), need - 1);
  EXPECT_EQ(std::string(out.data()), whole);
  // Filled with x again, so that a zero found in the first byte after the failed call must have
  // been written by that call.
  out.assign(out.size(), 'x');
  EXPECT_EQ(zeq_index_kinds_json(out.data(), need - 1), -10009);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(zeq_index_kinds_json(out.data(), 1), -10001);
  EXPECT_EQ(zeq_index_kinds_json(out.data(), -5), -10001);
  EXPECT_EQ(zeq_index_kinds_json(nullptr, need), -10001);
}

}  // namespace
}  // namespace zeq
