// The corpus of the formatter's invariants: every string literal of the
// parser's tests that parses as a program, plus a few programs of our own.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <vector>
#include <filesystem>

#include "lang/tools/diagnose.h"

namespace zeq::test {

// Collects program texts for the formatter tests. string_literals scans C++ source by hand and
// returns the decoded ordinary string literals; parser_corpus runs it over the files of the
// parser's test directory, adds its own programs and keeps those that diagnose_text accepts. The
// result is built once, sorted and without duplicates, and shared by reference.
inline std::vector<std::string> string_literals(const std::string& source) {
  std::vector<std::string> out;
  for (size_t i = 0; i < source.size(); ++i) {
    // Skips a line comment, so that a quote inside it does not open a literal.
    if (source[i] == '/' && i + 1 < source.size() && source[i + 1] == '/') {
      while (i < source.size() && source[i] != '\n') ++i;
      continue;
    }
    if (source[i] == '\'') {
      // Moves to the closing quote of a character literal: 2 steps for 'a', 3 for an escape such
      // as '\n'. Otherwise '"' would start a string.
      i += (i + 2 < source.size() && source[i + 1] == '\\') ? 3 : 2;
      continue;
    }
    if (source[i] != '"') continue;
    // Raw strings are passed over, not collected; an unclosed one ends the scan with what was
    // found so far.
    if (i > 0 && source[i - 1] == 'R') {
      size_t close = source.find(")\"", i);
      if (close == std::string::npos) break;
      i = close + 1;
      continue;
    }
    std::string s;
    size_t j = i + 1;
    bool ok = true;
    for (; j < source.size() && source[j] != '"'; ++j) {
      char c = source[j];
      if (c == '\n') {
        ok = false;
        break;
      }
      if (c == '\\' && j + 1 < source.size()) {
        char e = source[++j];
        if (e == 'n') s += '\n';
        else if (e == 't') s += '\t';
        else if (e == '"' || e == '\\' || e == '\'') s += e;
        else ok = false;
        continue;
      }
      s += c;
    }
    // Resumes at the closing quote even for a rejected literal, so the scan stays in step.
    i = j;
    if (ok && !s.empty()) out.push_back(s);
  }
  return out;
}

inline const std::vector<std::string>& parser_corpus() {
  // A local static is initialised once, even when several threads make the first call, and the
  // returned reference stays valid until the program ends.
  static const std::vector<std::string> corpus = [] {
    std::vector<std::string> texts = {
        "from orders where [total > 100 status = \"open\"] sort [total desc] take 10",
        "from a\nfrom b\n\n;;\n\nfrom c ; done",
        "table/create people [\n  name: text ; the name\n  born: date\n  unique [name]\n]",
        "from t show [a b c d e f g h i j k l m n o p q r s t u v w x y z]",
        "from t where [x in [from u where [y > 1 z < 2] show [id]]]",
        "insert t [[a: 1 b: \"x\"] [a: 2 b: \"y\"]]",
        "; a comment\nfrom t\n  ; inside\n  where [a > 1 ; trailing\n    b < 2]\n",
    };
    std::filesystem::path dir = std::filesystem::path(ZEQ_TEST_DATA_DIR).parent_path() / "lang" / "parse";
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator(dir)) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    for (const auto& f : files) {
      std::ifstream in(f);
      std::stringstream ss;
      ss << in.rdbuf();
      for (std::string& s : string_literals(ss.str())) texts.push_back(std::move(s));
    }
    std::vector<std::string> valid;
    for (std::string& s : texts) {
      Diagnostic d;
      // diagnose_text returns true on an error, so only texts without one are kept.
      if (!diagnose_text(s.data(), s.size(), &d, true)) valid.push_back(std::move(s));
    }
    std::sort(valid.begin(), valid.end());
    // unique drops only neighbouring duplicates and so relies on the sort above. The sort also
    // makes the corpus order independent of how the directory is listed.
    valid.erase(std::unique(valid.begin(), valid.end()), valid.end());
    return valid;
  }();
  return corpus;
}

}  // namespace zeq::test
