// What the HTML and directory export tests share: a database in a scratch
// folder, statements run on it, files read whole, and a page read back as
// a browser would: checked by xmllint's HTML parser and taken apart by
// Python's html.parser into titles, captions, header cells and data cells
// with their class and style attributes (entities already decoded).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/file.h"
#include "storage/file_test_support.h"
#include "support/python.h"
#include "zeq.h"

namespace zeq::htmltest {

inline std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline bool exists(const std::string& path) { return std::filesystem::exists(path); }

// The names in a folder, sorted.
inline std::vector<std::string> folder_names(const std::filesystem::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

struct Cell {
  std::string text;
  std::string cls;
  std::string style;
  bool has_style = false;
};

struct PageTable {
  std::string caption;
  std::vector<std::string> head;
  std::vector<std::vector<Cell>> rows;
};

struct Page {
  std::string title;
  std::vector<PageTable> tables;
  std::vector<std::string> links;  // href of every <a>
};

// Each event on its own line, every text as hex so nothing in the data can
// break the lines apart.
inline const char kPageReader[] = R"(
import sys
from html.parser import HTMLParser
def h(s): return 'x' + s.encode('utf-8').hex()
class P(HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.where = None
        self.text = ''
    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if tag in ('title', 'caption', 'th', 'td'):
            self.where = tag
            self.text = ''
            self.attrs = a
        elif tag == 'table': print('TABLE')
        elif tag == 'tr': print('TR')
        elif tag == 'a': print('A ' + h(a.get('href', '')))
    def handle_endtag(self, tag):
        if tag != self.where: return
        self.where = None
        if tag == 'td':
            style = self.attrs.get('style')
            print('TD %s %s %s %s' % (h(self.text), h(self.attrs.get('class') or ''),
                  h(style or ''), '1' if style is not None else '0'))
        else:
            print('%s %s' % (tag.upper(), h(self.text)))
    def handle_data(self, data):
        if self.where: self.text += data
p = P()
p.feed(open(sys.argv[1], encoding='utf-8').read())
p.close()
)";

inline std::string unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 1; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

inline Page parse_page(const std::string& bytes) {
  Page page;
  const std::vector<std::string> lines = zeq::testing::run_python_over("html_page_read", kPageReader, bytes);
  bool row_pending = false;
  for (const std::string& line : lines) {
    std::istringstream in(line);
    std::string word;
    in >> word;
    std::vector<std::string> fields;
    for (std::string f; in >> f;) fields.push_back(f);
    auto field = [&](size_t i) { return i < fields.size() ? unhex(fields[i]) : std::string(); };
    if (word == "TITLE") {
      page.title = field(0);
    } else if (word == "TABLE") {
      page.tables.emplace_back();
    } else if (word == "A") {
      page.links.push_back(field(0));
    } else if (page.tables.empty()) {
      continue;
    } else if (word == "CAPTION") {
      page.tables.back().caption = field(0);
    } else if (word == "TR") {
      row_pending = true;
    } else if (word == "TH") {
      page.tables.back().head.push_back(field(0));
    } else if (word == "TD") {
      if (row_pending) page.tables.back().rows.emplace_back();
      row_pending = false;
      Cell cell{field(0), field(1), field(2), fields.size() > 3 && fields[3] == "1"};
      if (page.tables.back().rows.empty()) page.tables.back().rows.emplace_back();
      page.tables.back().rows.back().push_back(cell);
    }
  }
  return page;
}

// 0 when xmllint's HTML parser takes the file without a word.
inline int xmllint_html(const std::string& path, std::string* complaints) {
  return zeq::testing::command_output("xmllint --html --noout '" + path + "' 2>&1", complaints);
}

// Only the cell texts, row by row.
inline std::vector<std::vector<std::string>> texts_of(const PageTable& t) {
  std::vector<std::vector<std::string>> out;
  for (const auto& row : t.rows) {
    out.emplace_back();
    for (const Cell& c : row) out.back().push_back(c.text);
  }
  return out;
}

class ExportFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    db_path_ = dir_.file("export.zeq");
    db_ = zeq_create(db_path_.c_str());
    ASSERT_NE(db_, nullptr);
  }
  void TearDown() override {
    platform::file_fault_clear();
    if (db_ != nullptr) zeq_close(db_);
  }
  void exec(const std::string& text) {
    ASSERT_GE(zeq_dsl_exec(db_, text.c_str(), static_cast<int32_t>(text.size())), 0)
        << text << ": " << zeq_last_error_message(db_);
  }
  std::string out(const std::string& name) { return dir_.file(name); }
  void set_colors(const char* table, const std::string& sheet) {
    ASSERT_EQ(zeq_colors_set_sheet(db_, table, sheet.c_str(), static_cast<int32_t>(sheet.size())), 0)
        << zeq_last_error_message(db_);
    ASSERT_EQ(zeq_colors_set_enabled(db_, table, 1), 0) << zeq_last_error_message(db_);
  }

  filetest::ScratchDir dir_;
  std::string db_path_;
  ZeqDb* db_ = nullptr;
};

}  // namespace zeq::htmltest
