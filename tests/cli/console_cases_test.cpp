// The console tool as data: each case of tests/cli/cases/*.cases gives the
// arguments, the files to make first, and the expected standard output,
// standard error and exit code of one run of the built zeq.
//
// A case:
//   == name
//   db NAME            (a database made first with `zeq create`)
//   file NAME          (a file made first: the block below, each line + LF)
//   hexfile NAME HEX   (a file made first from hexadecimal bytes)
//   seed DB FILE       (after the files and databases are made, the program
//                      FILE run into the database DB with `zeq exec`)
//   step               (a run made first, after the seeds and in order: the
//                      block below holds its arguments, one a line; it must
//                      exit 0)
//   arg TEXT           (one argument, in order; "arg" alone is an empty one)
//   exit N
//   stdout | stderr    (the block below, each line + LF; "@USAGE@" stands
//                      for the usage text, "@AUTH_USAGE@" for that of zeq
//                      auth, "@NOLF@" ends the block without its last LF)
//   after NAME         (the file's bytes after the run: the block below)
// A block runs to a line holding a single ".". In every text @DIR@ is the
// case's own folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "cli/console_runner.h"

namespace zeq::testing {
namespace {

struct Case {
  std::string name;
  std::string file;
  int line = 0;
  std::vector<std::pair<std::string, std::string>> files;
  std::vector<std::string> databases;
  std::vector<std::pair<std::string, std::string>> seeds;
  std::vector<std::vector<std::string>> steps;
  std::vector<std::string> args;
  int exit_code = 0;
  std::string out;
  std::string err;
  std::vector<std::pair<std::string, std::string>> after;
};

std::string usage_text() { return read_file(std::string(ZEQ_CLI_CASES) + "/usage.txt"); }
std::string auth_usage_text() { return read_file(std::string(ZEQ_CLI_CASES) + "/auth_usage.txt"); }

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

std::string read_block(std::istream& in, int* line) {
  std::string block;
  std::string text;
  while (std::getline(in, text)) {
    ++*line;
    if (text == ".") return block;
    if (text == "@NOLF@") {
      if (!block.empty()) block.pop_back();
      continue;
    }
    if (text == "@USAGE@") {
      block += usage_text();
      continue;
    }
    if (text == "@AUTH_USAGE@") {
      block += auth_usage_text();
      continue;
    }
    block += text + "\n";
  }
  ADD_FAILURE() << "a block without its closing line";
  return block;
}

std::string from_hex(const std::string& hex) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

std::vector<Case> load_cases() {
  std::vector<Case> cases;
  std::vector<std::filesystem::path> paths;
  for (const auto& entry : std::filesystem::directory_iterator(std::string(ZEQ_CLI_CASES) + "/cases")) {
    if (entry.path().extension() == ".cases") paths.push_back(entry.path());
  }
  std::sort(paths.begin(), paths.end());
  for (const auto& path : paths) {
    std::ifstream in(path);
    std::string text;
    int line = 0;
    while (std::getline(in, text)) {
      ++line;
      if (text.empty() || text[0] == '#') continue;
      if (text.rfind("== ", 0) == 0) {
        cases.push_back(Case{});
        cases.back().name = text.substr(3);
        cases.back().file = path.filename().string();
        cases.back().line = line;
        continue;
      }
      if (cases.empty()) {
        ADD_FAILURE() << path << ":" << line << ": text before the first case";
        continue;
      }
      Case& c = cases.back();
      if (text == "arg") {
        c.args.emplace_back();
      } else if (text.rfind("arg ", 0) == 0) {
        c.args.push_back(text.substr(4));
      } else if (text.rfind("exit ", 0) == 0) {
        c.exit_code = std::stoi(text.substr(5));
      } else if (text.rfind("db ", 0) == 0) {
        c.databases.push_back(text.substr(3));
      } else if (text.rfind("file ", 0) == 0) {
        c.files.emplace_back(text.substr(5), read_block(in, &line));
      } else if (text.rfind("seed ", 0) == 0) {
        std::istringstream words(text.substr(5));
        std::string database, program;
        words >> database >> program;
        c.seeds.emplace_back(database, program);
      } else if (text.rfind("hexfile ", 0) == 0) {
        std::istringstream words(text.substr(8));
        std::string name, hex;
        words >> name >> hex;
        c.files.emplace_back(name, from_hex(hex));
      } else if (text == "step") {
        std::vector<std::string> step;
        std::istringstream lines(read_block(in, &line));
        for (std::string arg; std::getline(lines, arg);) step.push_back(arg);
        c.steps.push_back(step);
      } else if (text == "stdout") {
        c.out = read_block(in, &line);
      } else if (text == "stderr") {
        c.err = read_block(in, &line);
      } else if (text.rfind("after ", 0) == 0) {
        c.after.emplace_back(text.substr(6), read_block(in, &line));
      } else {
        ADD_FAILURE() << path << ":" << line << ": unknown line: " << text;
      }
    }
  }
  return cases;
}

TEST(ConsoleCases, EveryCaseAnswersAsWritten) {
  const std::vector<Case> cases = load_cases();
  ASSERT_FALSE(cases.empty());
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file + ":" + std::to_string(c.line) + ": " + c.name);
    const std::string dir = fresh_dir("case" + std::to_string(++number));
    auto here = [&](const std::string& text) { return replace_all(text, "@DIR@", dir); };
    for (const auto& [name, bytes] : c.files) write_file(dir + "/" + name, here(bytes));
    for (const std::string& name : c.databases) {
      const ConsoleRun made = run_zeq({"create", dir + "/" + name});
      ASSERT_EQ(made.exit_code, 0) << made.err;
    }
    for (const auto& [database, program] : c.seeds) {
      const ConsoleRun seeded = run_zeq({"exec", dir + "/" + database, "--file", dir + "/" + program});
      ASSERT_EQ(seeded.exit_code, 0) << seeded.err;
    }
    for (const std::vector<std::string>& step : c.steps) {
      std::vector<std::string> step_args;
      for (const std::string& a : step) step_args.push_back(here(a));
      const ConsoleRun stepped = run_zeq(step_args);
      ASSERT_EQ(stepped.exit_code, 0) << stepped.err;
    }
    std::vector<std::string> args;
    for (const std::string& a : c.args) args.push_back(here(a));
    const ConsoleRun run = run_zeq(args);
    EXPECT_EQ(run.out, here(c.out));
    EXPECT_EQ(run.err, here(c.err));
    EXPECT_EQ(run.exit_code, c.exit_code);
    for (const auto& [name, bytes] : c.after) EXPECT_EQ(read_file(dir + "/" + name), here(bytes)) << name;
  }
}

TEST(ConsoleCases, UsageMatchesTheCommittedCopy) {
  const ConsoleRun run = run_zeq({});
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, usage_text());
  const std::string usage = usage_text();
  EXPECT_EQ(std::count(usage.begin(), usage.end(), '\n'), 85);
  EXPECT_NE(usage.find("implicitly \xE2\x80\x94 text"), std::string::npos);
}

}  // namespace
}  // namespace zeq::testing
