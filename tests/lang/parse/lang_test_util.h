// Helpers of the language tests: parse a text, dump trees as S-expressions.
#pragma once

#include <bit>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core/error_catalogue.h"
#include "core/expr_node.h"
#include "lang/parse/parser.h"
#include "lang/parse/statement.h"

namespace zeq::test {

// Gives the name that stands for a node in a dump. compare has no case because dump writes its
// operator instead, and a kind without a name shows its number, so a new kind still gives a
// readable tree.
inline std::string kind_name(NodeKind k) {
  switch (k) {
    case NodeKind::scan: return "scan";
    case NodeKind::follow: return "follow";
    case NodeKind::where: return "where";
    case NodeKind::show: return "show";
    case NodeKind::sort: return "sort";
    case NodeKind::take: return "take";
    case NodeKind::reduce: return "reduce";
    case NodeKind::distinct: return "distinct";
    case NodeKind::add: return "+";
    case NodeKind::subtract: return "-";
    case NodeKind::multiply: return "*";
    case NodeKind::divide: return "/";
    case NodeKind::modulo: return "%";
    case NodeKind::concat: return "join";
    case NodeKind::choose: return "choose";
    case NodeKind::cast: return "cast";
    case NodeKind::logical_and: return "and";
    case NodeKind::logical_or: return "or";
    case NodeKind::logical_not: return "not";
    case NodeKind::negate: return "neg";
    case NodeKind::is_none: return "is-none";
    case NodeKind::is_empty: return "is-empty";
    case NodeKind::in: return "in";
    case NodeKind::either: return "either";
    case NodeKind::is_value: return "is-value";
    case NodeKind::contains: return "contains";
    case NodeKind::match: return "match";
    case NodeKind::semi_join: return "with";
    case NodeKind::clock: return "clock";
    case NodeKind::call: return "call";
    case NodeKind::neighbour: return "neighbour";
    case NodeKind::is_duplicate: return "is-duplicate";
    case NodeKind::is_blank: return "is-blank";
    case NodeKind::not_blank: return "not-blank";
    case NodeKind::like: return "like";
    default: return "kind" + std::to_string(static_cast<int>(k));
  }
}

inline std::string dump_value(const Value& v) {
  switch (v.kind) {
    case ValueKind::none: return "none";
    case ValueKind::row_id: return std::to_string(v.payload);
    case ValueKind::boolean: return v.payload ? "true" : "false";
    // For text the payload is the length in bytes, so strings with zero bytes come out whole.
    case ValueKind::text: return "\"" + std::string(value_bytes(v), v.payload) + "\"";
    // The cast to a signed 32-bit number lets dates before day zero print as negative numbers.
    case ValueKind::date: return "date:" + std::to_string(static_cast<int32_t>(v.payload));
    // A point keeps its two coordinates as the raw bits of doubles, one in payload and one in
    // data.
    case ValueKind::geo_point:
      return "geo:" + std::to_string(std::bit_cast<double>(v.payload)) + "," +
             std::to_string(std::bit_cast<double>(v.data));
    default: return "value" + std::to_string(static_cast<int>(v.kind));
  }
}

inline const char* op_text(uint8_t op) {
  // Indexed by the op number of a compare node, so the order here must follow those numbers: 0 is
  // =, 6 is like.
  static const char* const kOps[] = {"=", "!=", ">", ">=", "<", "<=", "like"};
  return op < 7 ? kOps[op] : "?";
}

// Writes a tree as nested brackets, node name first and then its parts in a fixed order. Literals,
// column names and scans are leaves and return early without brackets. A null argument, show
// expression or arm result prints as null.
inline std::string dump(const ExprNode* n) {
  if (!n) return "null";
  switch (n->kind) {
    case NodeKind::literal:
      // Numbers are printed from the text kept in the node, so the tree shows the digits that were
      // written, not a converted value.
      if (n->value.kind == ValueKind::number) return "#" + std::string(n->name, n->name_length);
      return dump_value(n->value);
    case NodeKind::column_name: {
      std::string s;
      if (n->qualifier_length) s = std::string(n->qualifier, n->qualifier_length) + ".";
      s += std::string(n->name, n->name_length);
      // Bit 0 of a column's flags appears as a trailing exclamation mark, unlike other nodes,
      // whose flags follow the name as a number.
      if (n->flags & 1) s += "!";
      return s;
    }
    case NodeKind::scan: return "scan:" + std::string(n->name, n->name_length);
    default: break;
  }
  std::string s = "(";
  if (n->kind == NodeKind::compare) {
    s += op_text(n->op);
  } else if (n->kind == NodeKind::call) {
    // The name is looked up twice because a null result must not reach std::string; an unknown
    // function prints as a question mark.
    s += "call:" + std::string(builtin_function_name(n->function) ? builtin_function_name(n->function) : "?");
  } else {
    s += kind_name(n->kind);
  }
  if (n->flags) s += "/" + std::to_string(n->flags);
  if (n->kind == NodeKind::cast) s += ":" + std::to_string(n->cast_kind);
  if (n->kind == NodeKind::take) s += " " + std::to_string(n->count) + " " + std::to_string(n->skip);
  if (n->kind == NodeKind::neighbour) {
    s += " limit=" + std::to_string(n->neighbour_limit) + " step=" + std::to_string(n->neighbour_step);
  }
  if (n->kind == NodeKind::follow || n->kind == NodeKind::semi_join) {
    s += " ";
    if (n->qualifier_length) s += std::string(n->qualifier, n->qualifier_length) + ".";
    s += std::string(n->name, n->name_length);
  }
  // Null children are left out, so the dump does not show which slot a lone child is in: a node
  // with just a right operand looks like one with just a left operand.
  for (const ExprNode* c : {n->input, n->left, n->right, n->third}) {
    if (c) s += " " + dump(c);
  }
  if (n->subquery) s += " [" + dump(n->subquery) + "]";
  // The list appears only if it has entries, which is why an empty id list dumps as (in) and a
  // filled one as (in [1 2 3]).
  if (n->values.count) {
    s += " [";
    for (uint64_t i = 0; i < n->values.count; ++i) s += (i ? " " : "") + dump_value(n->values.items[i]);
    s += "]";
  }
  for (uint64_t i = 0; i < n->args.count; ++i) s += " " + dump(n->args.items[i]);
  for (uint64_t i = 0; i < n->sort_keys.count; ++i) {
    s += " " + dump(n->sort_keys.items[i].key) + (n->sort_keys.items[i].descending ? ":desc" : ":asc");
  }
  for (uint64_t i = 0; i < n->show_items.count; ++i) {
    const ShowItem& item = n->show_items.items[i];
    s += " " + std::string(item.name, item.name_length) + "=" + dump(item.expression);
  }
  for (uint64_t i = 0; i < n->arms.count; ++i) {
    s += " " + dump_value(n->arms.items[i].pattern) + "->" + dump(n->arms.items[i].result);
  }
  return s + ")";
}

// A completion parse of the text cut at the cursor, as the completion engine
// runs it: the keywords offered, in order, and what the grammar expects.
struct Completion {
  std::vector<std::string> keywords;
  ExpectedSet expected{};
  CompletionCursor cursor{};
};

inline void run_completion(std::string_view text, uint32_t cursor, Completion* out) {
  // Both records are reset first, so an object may be used for several runs without keeping
  // keywords from the last one.
  out->expected = ExpectedSet{};
  out->cursor = CompletionCursor{};
  out->cursor.text = text.data();
  out->cursor.size = static_cast<uint32_t>(text.size());
  out->cursor.cursor_offset = cursor;
  // The cursor points into the caller's own object, which therefore has to stay in place during
  // the run.
  out->cursor.expected = &out->expected;
  // The hooks are switched on before the parser exists and off again after the statement is freed,
  // so they enclose the whole parse.
  completion_hooks_begin(&out->cursor);
  Parser p;
  parser_setup(&p, text.data(), text.size());
  // The completion record and the lexer's cursor offset go in between parser_setup and
  // parser_start, so they are in place before parsing begins.
  p.completion = &out->cursor;
  p.lexer.cursor_offset = cursor;
  parser_start(&p);
  Statement st;
  // The result is ignored on purpose: a text cut at the cursor is often incomplete, and what was
  // expected there matters more than success.
  parse_statement(&p, &st);
  free_statement(&st);
  completion_hooks_end();
  out->keywords.clear();
  for (uint32_t i = 0; i < out->expected.keyword_count; ++i) out->keywords.push_back(out->expected.keywords[i]);
}

// The same with the cursor at the end of the text.
inline Completion complete_at_end(std::string_view text) {
  Completion out;
  run_completion(text, static_cast<uint32_t>(text.size()), &out);
  out.cursor.expected = nullptr;  // the copy handed back would point at the old record
  return out;
}

struct Outcome {
  bool ok = false;
  int32_t code = 0;
  uint32_t start = 0;
  uint32_t end = 0;
  std::string message;  // the parser's own; empty when the catalogue's is shown
  bool own_message = false;
  std::string shown;  // what a user sees
  std::string tree;   // the pipelines of the statements, one per line
};

// Walks the statements of a program as the executors do, until the first error.
inline Outcome parse_text(std::string_view text) {
  Outcome out;
  Parser parser;
  parser_init(&parser, text.data(), text.size());
  Statement st;
  bool first = true;
  for (;;) {
    // Skips line ends and separators between statements, but stops at an error so that it is not
    // stepped over.
    while (!parser.error_set &&
           (parser.current.kind == LexTokenKind::newline || parser.current.kind == LexTokenKind::separator)) {
      parser_advance(&parser);
    }
    // The end of the text stops the loop after the first round at the earliest. An empty text
    // therefore still goes through parse_statement once and gets its result from there.
    if (!first && parser.current.kind == LexTokenKind::end && !parser.error_set) break;
    first = false;
    bool ok = parse_statement(&parser, &st);
    if (ok) {
      if (!out.tree.empty()) out.tree += "\n";
      // The tree is added before the line-end check, so a statement followed by something else on
      // its line still shows its tree beside the error.
      out.tree += dump(st.pipeline);
      ok = check_statement_line_end(&parser, &st);
    }
    // The statement is freed after a failed parse too, and before st is used again in the next
    // round.
    free_statement(&st);
    if (!ok) break;
  }
  out.ok = !parser.error_set;
  out.code = static_cast<int32_t>(parser.error_code);
  out.start = parser.error_span.start_offset;
  out.end = parser.error_span.end_offset;
  // The parser's message may be null, which std::string cannot take; message then stays empty,
  // while shown carries the text for the user.
  if (parser.error_message) out.message = parser.error_message;
  out.own_message = parser.error_message != nullptr;
  out.shown = parser_error_text(&parser);
  return out;
}

// The tree of one expression standing in `from t where [...]`.
inline std::string where_tree(std::string_view condition) {
  std::string text = "from t where [" + std::string(condition) + "]";
  Outcome o = parse_text(text);
  // Offsets count from the start of the whole text, so a condition begins at 14, after `from t
  // where [`.
  if (!o.ok) return "error " + std::to_string(o.code) + " at " + std::to_string(o.start) + ": " + o.message;
  // (where scan:t COND)
  const std::string prefix = "(where scan:t ";
  // Cuts off the prefix and the last closing bracket: (where scan:t (> x #1)) has 23 characters,
  // and 23 - 14 - 1 leaves the 8 of (> x #1). A tree of another shape comes back uncut.
  if (o.tree.rfind(prefix, 0) == 0) return o.tree.substr(prefix.size(), o.tree.size() - prefix.size() - 1);
  return o.tree;
}

// Works like where_tree for a show entry named x. Here the item begins at offset 16, after `from t
// show [x: `.
inline std::string show_tree(std::string_view item) {
  std::string text = "from t show [x: " + std::string(item) + "]";
  Outcome o = parse_text(text);
  if (!o.ok) return "error " + std::to_string(o.code) + " at " + std::to_string(o.start) + ": " + o.message;
  const std::string prefix = "(show scan:t x=";
  if (o.tree.rfind(prefix, 0) == 0) return o.tree.substr(prefix.size(), o.tree.size() - prefix.size() - 1);
  return o.tree;
}

}  // namespace zeq::test
