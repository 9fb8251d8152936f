// The language guide (docs/language.md) as a test: every example in it runs
// through the built zeq, in order, against the one database the guide makes
// in its first blocks, and the output printed under an example is the output
// the tool gives. The guide must also name every function of the built-in
// table, every aggregate, every statement and every reserved word, so that a
// word added to the engine without a line in the guide fails here.
//
// Blocks of the guide:
//   ```zeq NAME    a file NAME written into the guide's folder, not run
//   ```zeq         statements, one a line: a line that only reads (a query
//                  or a listing) runs with `zeq query`, any other line on
//                  its own with `zeq exec`; each must exit 0
//   ```text        what the reading lines of the zeq block above it print
//   ```console     `$ zeq ...` lines, each followed by the standard output
//                  it prints; an argument ending in .zeq names a file of the
//                  guide's folder (CR LF line ends are compared as LF)
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cli/console_runner.h"
#include "core/builtin_table.h"
#include "lang/parse/ddl_spec.h"
#include "lang/parse/parser.h"
#include "lang/parse/statement.h"

namespace zeq {
namespace {

using testing::ConsoleRun;
using testing::fresh_dir;
using testing::run_zeq;

struct Block {
  std::string lang;
  std::string name;
  std::vector<std::string> lines;
  int line = 0;  // of the opening fence, from 1
};

std::string guide_text() { return testing::read_file(std::string(ZEQ_SOURCE_DIR) + "/docs/language.md"); }

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at <= text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

// Fenced blocks with a language word; an unclosed fence fails the test.
std::vector<Block> read_blocks(const std::string& text) {
  std::vector<std::string> lines = split_lines(text);
  std::vector<Block> blocks;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    if (l.rfind("```", 0) != 0 || l.size() == 3) continue;
    Block b;
    b.line = static_cast<int>(i + 1);
    std::string info = l.substr(3);
    size_t space = info.find(' ');
    b.lang = info.substr(0, space);
    if (space != std::string::npos) b.name = info.substr(space + 1);
    size_t j = i + 1;
    while (j < lines.size() && lines[j] != "```") b.lines.push_back(lines[j++]);
    EXPECT_LT(j, lines.size()) << "the block at line " << b.line << " is never closed";
    blocks.push_back(b);
    i = j;
  }
  return blocks;
}

bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

bool ends_with(const std::string& s, const char* suffix) {
  size_t n = std::strlen(suffix);
  return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

// A query, or a listing: what `zeq query` runs.
bool only_reads(const std::string& line) {
  const std::string word = line.substr(0, line.find(' '));
  if (word == "from" || word == "diff" || word == "table/all" || word == "table/system") return true;
  if (line == "database/zone") return true;
  size_t slash = word.find('/');
  if (slash == std::string::npos) return false;
  const std::string refinement = word.substr(slash + 1);
  return refinement == "list" || refinement == "info";
}

// Words split at blanks; a double-quoted word may hold blanks.
std::vector<std::string> shell_words(const std::string& line) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < line.size()) {
    if (line[i] == ' ') {
      ++i;
      continue;
    }
    std::string word;
    if (line[i] == '"') {
      size_t close = line.find('"', i + 1);
      EXPECT_NE(close, std::string::npos) << line;
      if (close == std::string::npos) return words;
      word = line.substr(i + 1, close - i - 1);
      i = close + 1;
    } else {
      size_t end = line.find(' ', i);
      if (end == std::string::npos) end = line.size();
      word = line.substr(i, end - i);
      i = end;
    }
    words.push_back(word);
  }
  return words;
}

std::string without(std::string text, const std::string& part) {
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at)) text.erase(at, part.size());
  return text;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& l : lines) text += l + "\n";
  return text;
}

void run_console_block(const Block& b, const std::string& dir) {
  size_t i = 0;
  while (i < b.lines.size()) {
    const std::string& command = b.lines[i];
    ASSERT_TRUE(starts_with(command, "$ zeq ")) << "line " << b.line + 1 + i << ": " << command;
    std::vector<std::string> args = shell_words(command.substr(6));
    for (std::string& a : args) {
      if (ends_with(a, ".zeq")) a = dir + "/" + a;
    }
    std::vector<std::string> expected;
    for (++i; i < b.lines.size() && !starts_with(b.lines[i], "$ "); ++i) expected.push_back(b.lines[i]);
    ConsoleRun run = run_zeq(args);
    EXPECT_EQ(run.exit_code, 0) << command << "\n" << run.err;
    // CSV ends its lines with CR LF; the guide shows lines.
    EXPECT_EQ(without(without(run.out, dir + "/"), "\r"), joined(expected)) << command;
  }
}

// Runs the block's lines; returns what the reading lines printed.
std::string run_zeq_block(const Block& b, const std::string& dir) {
  const std::string db = dir + "/guide.zeq";
  std::string printed;
  for (size_t i = 0; i < b.lines.size(); ++i) {
    const std::string& line = b.lines[i];
    if (line.empty()) continue;
    ConsoleRun run;
    if (only_reads(line)) {
      run = run_zeq({"query", db, line});
      printed += run.out;
    } else {
      const std::string program = dir + "/one.zeq";
      testing::write_file(program, line + "\n");
      run = run_zeq({"exec", db, "--file", program});
    }
    EXPECT_EQ(run.exit_code, 0) << "docs/language.md line " << b.line + 1 + i << ": " << line << "\n" << run.err;
  }
  return printed;
}

TEST(LanguageGuide, EveryExampleRunsAndPrintsWhatTheGuideShows) {
  const std::string text = guide_text();
  ASSERT_FALSE(text.empty()) << "docs/language.md is missing";
  const std::string dir = fresh_dir("language_guide");
  std::vector<Block> blocks = read_blocks(text);
  size_t examples = 0;
  for (size_t k = 0; k < blocks.size(); ++k) {
    const Block& b = blocks[k];
    if (b.lang == "console") {
      run_console_block(b, dir);
    } else if (b.lang == "zeq" && !b.name.empty()) {
      testing::write_file(dir + "/" + b.name, joined(b.lines));
    } else if (b.lang == "zeq") {
      ++examples;
      std::string printed = run_zeq_block(b, dir);
      if (k + 1 < blocks.size() && blocks[k + 1].lang == "text") {
        EXPECT_EQ(printed, joined(blocks[k + 1].lines)) << "the output under the example at line " << b.line;
        ++k;
      }
    } else if (b.lang == "text") {
      ADD_FAILURE() << "the output block at line " << b.line << " follows no example";
    }
  }
  EXPECT_GT(examples, 0u);
}

bool names(const std::string& text, const std::string& word) { return text.find(word) != std::string::npos; }

// An example line that starts with the word: the word ends at a blank or the line's end.
bool starts_an_example(const std::string& text, const std::string& word) {
  return names(text, "\n" + word + " ") || names(text, "\n" + word + "\n");
}

TEST(LanguageGuide, NamesEveryFunctionAndItsForms) {
  const std::string text = guide_text();
  for (const BuiltinRow& row : kBuiltinTable) {
    const std::string name = row.name;
    switch (row.spelling) {
      case BuiltinSpelling::internal: continue;
      case BuiltinSpelling::refused: EXPECT_TRUE(names(text, "`" + name + "`")) << name; continue;
      default: break;
    }
    EXPECT_TRUE(names(text, name + "(") || names(text, name + "/")) << "no call of " << name;
    for (const BuiltinForm& form : row.forms) {
      if (form.refinement == nullptr) continue;
      EXPECT_TRUE(names(text, name + "/" + form.refinement + "(")) << "no call of " << name << "/" << form.refinement;
    }
  }
  for (const AggregateRow& row : kAggregateTable) {
    const std::string name = row.name;
    EXPECT_TRUE(names(text, name + "(") || names(text, name + "/")) << "no call of " << name;
  }
}

TEST(LanguageGuide, NamesEveryStatementAndReservedWord) {
  const std::string text = guide_text();
  for (uint8_t op = 0; op < kDdlOpCount; ++op) {
    const char* name = ddl_op_name(op);
    if (name == nullptr) continue;
    EXPECT_TRUE(starts_an_example(text, name)) << "no example of " << name;
  }
  for (uint8_t mode = 0; insert_mode_name(mode) != nullptr; ++mode) {
    EXPECT_TRUE(starts_an_example(text, insert_mode_name(mode))) << "no example of " << insert_mode_name(mode);
  }
  for (const char* word : kReservedWords) EXPECT_TRUE(names(text, std::string("`") + word + "`")) << word;
}

}  // namespace
}  // namespace zeq
