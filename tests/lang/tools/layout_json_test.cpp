// The layout JSON and the style hints: the documented outputs, and over the
// corpus, JSON that Python's json module reads with its keys in order.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "corpus.h"
#include "lang/tools/format.h"

namespace zeq::test {
namespace {

// Checks the layout JSON and the style hints against exact outputs, then lets Python judge them
// independently. Both wrappers call their tool twice: once with no buffer to learn the length,
// once with a buffer of that length plus one, and expect the two lengths to agree. The documented
// cases compare the returned strings. The corpus and column tests write results to temporary
// files, then run a generated script whose exit status decides the test, so the files must be
// closed before the script starts.
std::string layout(std::string_view text, ErrorCode* code = nullptr) {
  FormatResult sized = layout_json(text.data(), text.size(), nullptr, 0);
  std::string out(sized.length + 1, '\x7f');
  FormatResult r = layout_json(text.data(), text.size(), out.data(), out.size());
  if (code) *code = r.code;
  EXPECT_EQ(r.length, sized.length);
  out.resize(r.length);
  return out;
}

std::string hints(std::string_view text, ErrorCode* code = nullptr) {
  FormatResult sized = collect_style_hints(text.data(), text.size(), nullptr, 0);
  // The filler is a non-zero byte, so a zero found after the text was written by the second call
  // and was not there from the start.
  std::string out(sized.length + 1, '\x7f');
  FormatResult r = collect_style_hints(text.data(), text.size(), out.data(), out.size());
  if (code) *code = r.code;
  EXPECT_EQ(r.length, sized.length);
  // The closing zero is expected on success; after an error just the two lengths are compared.
  if (r.code == ErrorCode::none) {
    EXPECT_EQ(out[r.length], 0);
  }
  out.resize(r.length);
  return out;
}

TEST(LayoutJson, Documented) {
  EXPECT_EQ(layout(""), "{\"statements\":[]}");
  // A buffer that is too small gets the first bytes and no closing zero, while the length still
  // tells the full need: 17 for the empty program. That is why the string below is built with an
  // explicit count of 4.
  char four[4];
  FormatResult r = layout_json("", 0, four, 4);
  EXPECT_EQ(r.length, 17u);
  EXPECT_EQ(std::string(four, 4), "{\"st");
  EXPECT_EQ(layout("from t where [a > 1 b < 2]"),
            "{\"statements\":[{\"start\":0,\"end\":26,\"min\":1,\"max\":2,\"width\":[9,9,9],\"steps\":[{\"start\":0,"
            "\"end\":6,\"items\":[]},{\"start\":7,\"end\":26,\"open\":true,\"items\":[{\"start\":14,\"end\":19,"
            "\"items\":[]},{\"start\":20,\"end\":25,\"items\":[]}]}]}]}");
  EXPECT_NE(layout("table/create t [a: text]").find("\"min\":2,\"max\":2"), std::string::npos);
  EXPECT_NE(layout("from t sort [a asc]").find("\"min\":0,\"max\":2,\"width\":[19,14,9]"), std::string::npos);
  // Twenty-one items, a to u, fall into two rows: 11 in row 0 and 10 in row 1.
  std::string show = "from t show [a b c d e f g h i j k l m n o p q r s t u]";
  std::string json = layout(show);
  size_t zero = 0, one = 0;
  // The search key is six characters long, so the row's digit stands at p + 6.
  for (size_t p = json.find("\"row\":"); p != std::string::npos; p = json.find("\"row\":", p + 1)) {
    (json[p + 6] == '0' ? zero : one) += 1;
  }
  EXPECT_EQ(zero, 11u);
  EXPECT_EQ(one, 10u);
  // The first block's item begins inside its bracket, at 6, while the second block's span takes in
  // both brackets, 14 to 22. The k of the third block is at 24, and nothing in the output may
  // start there.
  json = layout("diff [from a] [from b] [k]");
  EXPECT_NE(json.find("\"items\":[{\"start\":6,\"end\":12,\"items\":[]}],\"blocks\":[{\"start\":14,\"end\":22,"),
            std::string::npos);
  EXPECT_EQ(json.find("\"start\":24"), std::string::npos);
  // Offsets count from the start of the whole text, so the word preview moves from to 8.
  EXPECT_NE(layout("preview from t").find("{\"start\":8,\"end\":14,"), std::string::npos);
  ErrorCode code;
  layout("preview", &code);
  EXPECT_EQ(code, ErrorCode::incomplete_input);
  layout("from t where [a <> 1]", &code);
  EXPECT_EQ(code, ErrorCode::malformed_input);
}

TEST(LayoutJson, CorpusReadsAsJsonInKeyOrder) {
  const std::string path = ::testing::TempDir() + "zeq_layout_corpus.txt";
  {
    std::ofstream out(path);
    // One line per program: the script parses line by line, so a raw line feed inside the JSON
    // would break the parse.
    for (const std::string& text : parser_corpus()) {
      ErrorCode code;
      std::string json = layout(text, &code);
      ASSERT_EQ(code, ErrorCode::none) << text;
      out << json << "\n";
    }
  }
  const std::string script = ::testing::TempDir() + "zeq_layout_check.py";
  {
    std::ofstream py(script);
    // The hook sees each object's pairs in the order they were written. An object passes when its
    // keys, without repeats, follow one of the three orders, and keys may be left out: start, end,
    // open, items passes as a step without row and blocks. Items before end raises, which makes
    // the script exit with a failure.
    py << "import json, sys\n"
          "orders = {'statement': ['start','end','min','max','width','steps'],\n"
          "          'step': ['start','end','row','open','items','blocks'], 'block': ['start','end','items']}\n"
          "def check(pairs):\n"
          "    keys = [k for k, _ in pairs]\n"
          "    for order in orders.values():\n"
          "        if all(k in order for k in keys) and keys == [k for k in order if k in keys]:\n"
          "            return dict(pairs)\n"
          "    if keys == ['statements']: return dict(pairs)\n"
          "    raise ValueError('key order %r' % keys)\n"
          "n = 0\n"
          "for line in open(sys.argv[1]):\n"
          "    json.loads(line, object_pairs_hook=check); n += 1\n"
          "print(n)\n";
  }
  // Errors go to the same file as the count, so a failed run can show Python's traceback in the
  // assertion message.
  std::string command = std::string(ZEQ_PYTHON) + " " + script + " " + path + " > " + path + ".out 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << std::ifstream(path + ".out").rdbuf();
  std::ifstream counted(path + ".out");
  size_t n = 0;
  counted >> n;
  // The printed count shows that the script read a line for every corpus program and did not stop
  // short.
  EXPECT_EQ(n, parser_corpus().size());
}

TEST(StyleHints, Documented) {
  EXPECT_EQ(hints("from t where [a > 1 and b < 2]"),
            "1:15: split the condition into items of the block: they are joined by and\n");
  EXPECT_EQ(hints("from t where [x = 1 or x = 2 or x = 3]"),
            "1:15: an or-chain on one column: write it as x in [a b ...]\n");
  // An or-chain gets its hint when each part compares the same column by = with a literal. Another
  // column, a column on the right side, another operator or a single comparison gives no hint.
  EXPECT_EQ(hints("from t where [x = 1 or y = 2]"), "");
  EXPECT_EQ(hints("from t where [x = 1 or x = y]"), "");
  EXPECT_EQ(hints("from t where [x = 1 or x > 2]"), "");
  EXPECT_EQ(hints("from t where [x = 1]"), "");
  EXPECT_EQ(hints("from t where [a > 1 b < 2]"), "");
  // The and here sits under an or, so splitting it into items would change the condition.
  EXPECT_EQ(hints("from t where [(a > 1 and b < 2) or d]"), "");
  EXPECT_EQ(hints("from t with/any orders [a > 1 and b]"),
            "1:25: split the condition into items of the block: they are joined by and\n");
  EXPECT_EQ(hints("from t show [a and b]"), "");
  // An item next to a comment gets no hint, whether the comment follows it or comes before it. In
  // the next case a and b is hinted, as c and d stands between it and the comment.
  EXPECT_EQ(hints("from t where [a and b ; why\n c and d]"), "");
  EXPECT_EQ(hints("from t where [a and b c and d ; why\n e and f]"),
            "1:15: split the condition into items of the block: they are joined by and\n");
  // Columns count characters: the two bytes of "é" are one.
  EXPECT_EQ(hints("from t\n  where [s = \"\xC3\xA9\" x and y]"),
            "2:18: split the condition into items of the block: they are joined by and\n");
  EXPECT_EQ(hints("from t\n\n\n    where [a and b]").substr(0, 5), "4:12:");
  EXPECT_EQ(hints("preview from t where [a and b]").substr(0, 5), "1:23:");
  // Nested condition blocks are looked at too.
  EXPECT_EQ(hints("from t where [id in [from u where [a and b]]]"),
            "1:36: split the condition into items of the block: they are joined by and\n");
  ErrorCode code;
  hints("from t where [", &code);
  EXPECT_EQ(code, ErrorCode::incomplete_input);
  hints("from t |", &code);
  EXPECT_EQ(code, ErrorCode::malformed_input);
  EXPECT_EQ(hints(""), "");
}

// Python counts the characters before each hinted item: the item begins with
// the word zz, the only one in its text.
TEST(StyleHints, ColumnsCountCharactersAsPythonDoes) {
  // Characters of two, three and four bytes stand before zz, in strings and in a comment. In the
  // first text zz is at column 24, where a count of bytes would give 26.
  const std::string texts[] = {
      "from t where [s = \"\xC3\xA9\xC3\xA9\" zz and y]",
      "from t\n  ; \xE2\x80\x94 note\n  where [a = \"\xF0\x9F\x98\x80\" zz > 1 and b]",
      "from t where [b = x\"00\" zz > 1 and c]\n",
      "preview\n\n   from t where [zz and q]",
  };
  const std::string path = ::testing::TempDir() + "zeq_hints.txt";
  {
    // Binary mode keeps line feeds as they are, so the byte count written before each text stays
    // true.
    std::ofstream out(path, std::ios::binary);
    for (const std::string& text : texts) {
      std::string h = hints(text);
      ASSERT_FALSE(h.empty()) << text;
      // Each record is the text's length, the text, then the hint's line and column. The length is
      // needed because the texts hold line feeds themselves. Cutting at the second colon leaves
      // 1:24 of a hint that begins with 1:24: and its message.
      out << text.size() << "\n" << text << h.substr(0, h.find(':', h.find(':') + 1)) << "\n";
    }
  }
  const std::string script = ::testing::TempDir() + "zeq_hints.py";
  {
    std::ofstream py(script);
    // On the first line rfind gives -1, and adding 1 makes the line start 0, so the same sum
    // serves every line. The exit status is the number of mismatches.
    py << "import sys\n"
          "data = open(sys.argv[1], 'rb').read()\n"
          "pos = 0; bad = 0\n"
          "while pos < len(data):\n"
          "    nl = data.index(b'\\n', pos); n = int(data[pos:nl]); text = data[nl+1:nl+1+n].decode('utf-8')\n"
          "    end = data.index(b'\\n', nl+1+n); got = data[nl+1+n:end].decode()\n"
          "    pos = end + 1\n"
          "    at = text.index('zz'); line = text.count('\\n', 0, at) + 1\n"
          "    col = at - (text.rfind('\\n', 0, at) + 1) + 1\n"
          "    if got != '%d:%d' % (line, col): bad += 1; print(got, line, col)\n"
          "sys.exit(bad)\n";
  }
  std::string command = std::string(ZEQ_PYTHON) + " " + script + " " + path;
  EXPECT_EQ(std::system(command.c_str()), 0);
}

}  // namespace
}  // namespace zeq::test
