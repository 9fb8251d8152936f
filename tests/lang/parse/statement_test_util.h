// Helpers of the statement tests: one statement parsed and kept, with its text,
// so that the spans it borrows stay valid while a test looks at it.
#pragma once

#include <cstring>
#include <string>
#include <string_view>

#include "lang_test_util.h"

namespace zeq::test {

// Not copyable, because the parser and the statement point into this object's own text_: a copy
// would refer to the other object's string, and both destructors would free the same tree.
class ParsedStatement {
 public:
  explicit ParsedStatement(std::string_view text, uint32_t batch_size = 0) : text_(text) {
    parser_setup(&parser_, text_.data(), text_.size());
    // Set between setup and start, so the size is in place before parsing begins.
    parser_.insert_batch_size = batch_size;
    parser_start(&parser_);
    ok_ = parse_statement(&parser_, &st_);
    // A statement that parses can still fail the line-end check. ok_ is then false while st_ may
    // hold a tree, which is why the destructor frees it without asking ok_.
    if (ok_) ok_ = check_statement_line_end(&parser_, &st_);
  }
  ~ParsedStatement() { free_statement(&st_); }
  ParsedStatement(const ParsedStatement&) = delete;
  ParsedStatement& operator=(const ParsedStatement&) = delete;

  bool ok() const { return ok_; }
  Statement& st() { return st_; }
  const DdlSpec& ddl() const { return st_.ddl; }
  Parser& parser() { return parser_; }
  int32_t code() const { return static_cast<int32_t>(parser_.error_code); }
  std::string message() const { return parser_.error_message ? parser_.error_message : ""; }
  uint32_t error_start() const { return parser_.error_span.start_offset; }
  // Offset of a span into the statement text.
  uint32_t offset_of(const char* p) const { return static_cast<uint32_t>(p - text_.data()); }

 private:
  std::string text_;
  Parser parser_{};
  Statement st_{};
  bool ok_ = false;
};

// A null span prints as "<null>", which keeps it apart from an empty one, printed as "".
inline std::string span_text(const TextSpan& s) { return s.text ? std::string(s.text, s.length) : "<null>"; }

inline std::string item_text(const StatementItem& item) {
  std::string s;
  if (item.sub_name[0]) s += std::string(item.sub_name) + ".";
  return s + item.name + "=" + dump(item.expression);
}

inline std::string row_text(const InsertRow& row) {
  std::string s = "[";
  for (uint16_t i = 0; i < row.count; ++i) s += (i ? " " : "") + item_text(row.items[i]);
  return s + "]";
}

// With both flags set, columns a and b and kinds 3, the result is "exact([a b]):3". Names are cut
// by their stored lengths, not by a closing NUL.
inline std::string key_text(const IndexKeySpec& k) {
  std::string s;
  if (k.is_exact) s += "exact(";
  if (k.is_tuple) s += "[";
  for (uint8_t i = 0; i < k.key_column_count; ++i) {
    s += (i ? " " : "") + std::string(k.column_names[i], k.column_lengths[i]);
  }
  if (k.is_tuple) s += "]";
  if (k.is_exact) s += ")";
  return s + ":" + std::to_string(k.kinds);
}

}  // namespace zeq::test
