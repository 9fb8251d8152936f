// The JSON that zeq prints, read by Python's json with its member order:
// the token listing, the layout of fmt --layout, the describe document and
// the query document.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "cli/console_runner.h"
#include "storage/file_test_support.h"

namespace zeq {
namespace {

// The program finds the parsed document in `doc`, with each JSON object as an OrderedDict, so
// `list(doc)` gives the members in the order the text has them. The result is what the program
// prints, with its stderr mixed in by `2>&1`: a document that Python cannot parse shows up as a
// traceback in the failed comparison.
std::string python_reads(const std::string& json, const std::string& program) {
  filetest::ScratchDir dir;
  const std::string input = dir.file("doc.json"), script = dir.file("read.py");
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before Python opens it.
  std::ofstream(input, std::ios::binary) << json;
  std::ofstream(script) << "import json, sys, collections\n"
                           "doc = json.load(open(sys.argv[1], encoding='utf-8'), "
                           "object_pairs_hook=collections.OrderedDict)\n"
                        << program;
  FILE* pipe = popen((std::string(ZEQ_PYTHON) + " " + script + " " + input + " 2>&1").c_str(), "r");
  std::string out;
  // Output longer than 4095 bytes without a line end comes in pieces, which the loop joins again.
  char line[4096];
  while (pipe != nullptr && std::fgets(line, sizeof line, pipe) != nullptr) out += line;
  if (pipe != nullptr) pclose(pipe);
  return out;
}

TEST(JsonOutputs, TokensInTheirMemberOrder) {
  const std::string text = "from t where [s = \"caf\xC3\xA9 \\\"x\\\"\"] take 3 // done";
  const testing::ConsoleRun run = testing::run_zeq({"tokens", text});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // A tuple made from an OrderedDict holds its keys, so the set has a single element only if all
  // tokens have the same members in the same order. The first three roles belong to `from`, `t`
  // and `where`.
  EXPECT_EQ(python_reads(run.out,
                         "print(set(tuple(t) for t in doc))\n"
                         "print(all(t['start'] < t['end'] for t in doc))\n"
                         "print([t['role'] for t in doc][:3])\n"),
            "{('kind', 'role', 'start', 'end')}\nTrue\n['keyword', 'word', 'keyword']\n");
}

TEST(JsonOutputs, TheLayoutCarriesTheCanonicalText) {
  filetest::ScratchDir dir;
  const std::string path = dir.file("a.zeq");
  // The string holds a real tab character. json.load refuses raw control characters inside
  // strings, so a tab in the text member has to be written as an escape.
  testing::write_file(path, "from  t where[s = \"tab\there\"]\n\n;;\n\nfrom u\n");
  const testing::ConsoleRun canonical = testing::run_zeq({"fmt", path});
  const testing::ConsoleRun run = testing::run_zeq({"fmt", path, "--layout"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // The plain fmt output goes through a file so that Python can compare it with the text member
  // after decoding, where JSON escapes no longer matter.
  testing::write_file(dir.file("canonical.txt"), canonical.out);
  EXPECT_EQ(python_reads(run.out,
                         "print(list(doc))\n"
                         "print(doc['text'] == open('" +
                             dir.file("canonical.txt") +
                             "').read())\n"
                             "print(type(doc['layout']).__name__)\n"),
            "['text', 'layout']\nTrue\nOrderedDict\n");
}

TEST(JsonOutputs, DescribeAndQueryDocuments) {
  filetest::ScratchDir dir;
  const std::string db = dir.file("d.zeq");
  ASSERT_EQ(testing::run_zeq({"create", db}).exit_code, 0);
  testing::write_file(dir.file("p.zeq"), "table/create t [a: number]\ninsert t [a: 1]\n");
  ASSERT_EQ(testing::run_zeq({"exec", db, "--file", dir.file("p.zeq")}).exit_code, 0);
  const testing::ConsoleRun described = testing::run_zeq({"describe", db, "from t where [a > 0]"});
  ASSERT_EQ(described.exit_code, 0) << described.err;
  EXPECT_EQ(python_reads(described.out,
                         "s = doc['statements'][0]\nprint(list(doc), s['op'], s['reads'], s['columns'])\n"),
            "['statements', 'count', 'transactions'] read ['t'] ['a']\n");
  const testing::ConsoleRun queried = testing::run_zeq({"query", db, "from t", "--format", "json"});
  ASSERT_EQ(queried.exit_code, 0) << queried.err;
  // Only the first two members are compared, so later ones may change freely. The number has to be
  // printed as an integer: 1.0 in the JSON would come out as [[1.0]].
  EXPECT_EQ(python_reads(queried.out, "print(list(doc)[:2], doc['rows'])\n"), "['columns', 'rows'] [[1]]\n");
}

}  // namespace
}  // namespace zeq
