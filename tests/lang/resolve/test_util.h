// Helpers of the resolver tests: parse one statement, resolve it against a
// fixture, and print resolved trees with their bindings.
#pragma once

#include <string>
#include <string_view>

#include "core/error_catalogue.h"
#include "core/expr_node.h"
#include "lang/parse/parser.h"
#include "lang/resolve/resolver.h"
#include "lang/parse/statement.h"
#include "schema_fixture.h"

namespace zeq::test {

// One parsed statement, freed with the holder.
class ParsedStatement {
 public:
  // The text is copied first because the parser works from a pointer and a length, so callers may
  // pass a temporary string. text_ is declared first and therefore also outlives the other
  // members.
  explicit ParsedStatement(std::string_view text) : text_(text) {
    parser_init(&parser_, text_.data(), text_.size());
    parsed_ = parse_statement(&parser_, &statement_);
  }
  // Runs after a failed parse too, which is why statement_ starts out value-initialised.
  ~ParsedStatement() { free_statement(&statement_); }
  // A copy would share the tree and free it twice, and its parser would still point into the text
  // of the other holder.
  ParsedStatement(const ParsedStatement&) = delete;
  ParsedStatement& operator=(const ParsedStatement&) = delete;

  bool parsed() const { return parsed_; }
  int32_t parse_code() const { return static_cast<int32_t>(parser_.error_code); }
  Statement* get() { return &statement_; }
  ExprNode* pipeline() { return statement_.pipeline; }

 private:
  std::string text_;
  Parser parser_{};
  Statement statement_{};
  bool parsed_ = false;
};

// What a refusal tells a user, as plain strings.
struct Verdict {
  int32_t code = 0;
  std::string subject;
  uint16_t detail = 0;
  std::string message;
};

// Copies the strings, so the verdict stays usable after the statement is freed, as it is when
// resolve_text returns. A null subject becomes an empty string, since std::string must not be
// built from null.
inline Verdict verdict_of(const ResolveResult& r) {
  Verdict v;
  v.code = static_cast<int32_t>(r.code);
  if (r.subject) v.subject = r.subject;
  v.detail = r.detail;
  v.message = r.message;
  return v;
}

// Parses and resolves (resolve_and_check) one statement; a parse failure is
// reported as code -1 with the parser's code as detail.
inline Verdict resolve_text(SchemaFixture& fixture, std::string_view text, const SchemaProvider* provider = nullptr,
                            bool use_fixture = true) {
  ParsedStatement st(text);
  if (!st.parsed()) return Verdict{-1, "", static_cast<uint16_t>(st.parse_code()), ""};
  fixture.begin_statement();
  // An explicit provider wins over the fixture, whatever use_fixture says. To resolve with no
  // provider at all, leave provider null and pass use_fixture as false.
  const SchemaProvider* p = provider ? provider : (use_fixture ? fixture.provider() : nullptr);
  return verdict_of(resolve_and_check(st.get(), p));
}

// A resolved expression or pipeline: columns as name@table.column (or @out-2,
// @out-3 with the output index), item references as #i, substituted copies
// marked with ~, links as ->reached.
inline std::string bound(const ExprNode* n) {
  if (!n) return "null";
  std::string s = n->substituted ? "~" : "";
  switch (n->kind) {
    case NodeKind::literal:
      // Numbers print in their source spelling, held in name, and not from the stored value.
      if (n->value.kind == ValueKind::number) return s + std::string(n->name, n->name_length);
      if (n->value.kind == ValueKind::row_id) return s + std::to_string(n->value.payload);
      if (n->value.kind == ValueKind::text)
        return s + "\"" + std::string(value_bytes(n->value), n->value.payload) + "\"";
      if (n->value.kind == ValueKind::boolean) return s + (n->value.payload ? "true" : "false");
      // Other kinds print only their enum number, so a date shows as lit5 and two different dates
      // look the same.
      return s + "lit" + std::to_string(static_cast<int>(n->value.kind));
    case NodeKind::column_name: {
      if (n->qualifier_length) s += std::string(n->qualifier, n->qualifier_length) + ".";
      s += std::string(n->name, n->name_length);
      if (n->flags & 1) s += "!";
      // The minus sign comes from the number itself: table -2, column 1 prints as @out-2.1.
      if (n->table < 0) return s + "@out" + std::to_string(n->table) + "." + std::to_string(n->column);
      return s + "@" + std::to_string(n->table) + "." + std::to_string(n->column);
    }
    case NodeKind::item_ref: return s + "#" + std::to_string(n->column);
    case NodeKind::scan: return s + "scan:" + std::string(n->name, n->name_length) + "@" + std::to_string(n->table);
    default: break;
  }
  s += "(";
  const char* op = node_operator_text(n);
  switch (n->kind) {
    case NodeKind::where: s += "where"; break;
    case NodeKind::show: s += "show"; break;
    case NodeKind::sort: s += "sort"; break;
    case NodeKind::take: s += "take"; break;
    case NodeKind::reduce: s += "reduce"; break;
    case NodeKind::follow: s += "follow"; break;
    case NodeKind::semi_join: s += "with"; break;
    case NodeKind::attach: s += "attach"; break;
    case NodeKind::pivot: s += "pivot"; break;
    case NodeKind::named: s += "named:" + std::string(n->name, n->name_length); break;
    case NodeKind::logical_and: s += "and"; break;
    case NodeKind::logical_or: s += "or"; break;
    case NodeKind::logical_not: s += "not"; break;
    default: s += op ? op : "kind" + std::to_string(static_cast<int>(n->kind)); break;
  }
  if (n->kind == NodeKind::follow || n->kind == NodeKind::semi_join || n->kind == NodeKind::attach) {
    s += " " + std::string(n->name, n->name_length) + "->" + std::to_string(n->table);
    // fwd means that the link column belongs to the side already in scope, back that it belongs to
    // the table reached. An unresolved link prints only the reached table.
    if (n->link_resolved) {
      s += " via " + std::to_string(n->link_owner_table) + "." + std::to_string(n->link_owner_column) +
           (n->link_direction ? " fwd" : " back");
    }
  }
  for (const ExprNode* c : {n->input, n->left, n->right, n->third}) {
    if (c) s += " " + bound(c);
  }
  if (n->subquery) s += " [" + bound(n->subquery) + "]";
  for (uint64_t i = 0; i < n->args.count; ++i) s += " " + bound(n->args.items[i]);
  // Only the key is printed, so a sort's direction has to be checked on the node.
  for (uint64_t i = 0; i < n->sort_keys.count; ++i) s += " " + bound(n->sort_keys.items[i].key);
  for (uint64_t i = 0; i < n->show_items.count; ++i) {
    const ShowItem& item = n->show_items.items[i];
    s += " " + std::string(item.name, item.name_length) + "=" + bound(item.expression);
  }
  for (uint64_t i = 0; i < n->group_keys.count; ++i) s += " key=" + bound(n->group_keys.items[i]);
  // Extra attach pairs print the operator as a number between the sides. The first pair already
  // appeared above as left and right, without its operator, so tests read op directly.
  for (uint64_t i = 0; i < n->attach_keys.count; ++i) {
    s += " " + bound(n->attach_keys.items[i].left) + std::to_string(n->attach_keys.items[i].op) +
         bound(n->attach_keys.items[i].right);
  }
  return s + ")";
}

}  // namespace zeq::test
