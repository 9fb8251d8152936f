// Dumps of the stages that fold, spread and combine rows (reduce with its
// entries and group keys, pivot, attach, diff and append) as S-expressions;
// expressions and the other stages are dumped by lang_test_util.h.
#pragma once

#include <string>
#include <string_view>

#include "lang/parse/aggregates.h"
#include "lang_test_util.h"

namespace zeq::test {

// Declared ahead because dump_spec dumps both its sources with dump_stage, which in turn calls
// dump_spec for a two-source node.
inline std::string dump_stage(const ExprNode* n);

// A labelled key is a named node wrapping its expression, so group [a: x] gives a:x. Other keys,
// and null, go straight to dump.
inline std::string dump_key(const ExprNode* k) {
  if (k && k->kind == NodeKind::named) return std::string(k->name, k->name_length) + ":" + dump(k->left);
  return dump(k);
}

// The suffixes come in a fixed order whatever the order in the query, so expected trees must
// follow it: nearest, population, unique, then the level after an @. The level is copied by its
// length.
inline std::string dump_options(uint8_t function, const AggOptions& o) {
  std::string s = agg_func_name(function) ? agg_func_name(function) : "?";
  if (o.nearest) s += "/nearest";
  if (o.population) s += "/population";
  if (o.unique) s += "/unique";
  if (o.level_length) s += "@" + std::string(o.level, o.level_length);
  return s;
}

// Prints the steps of a computed entry in stored order, without rebuilding the expression. Op 0 is
// an aggregate with its own options and operand, op 1 a plain operand, and the rest are operators
// from the table.
inline std::string dump_steps(const NodeList<AggStep>& steps) {
  static const char* const kOps[] = {"agg", "num", "+", "-", "*", "/", "%", "neg"};
  std::string s = "{";
  for (uint64_t i = 0; i < steps.count; ++i) {
    const AggStep& st = steps.items[i];
    if (i) s += " ";
    if (st.op == 0) {
      s += dump_options(st.function, st.options) + "(" + (st.operand ? dump(st.operand) : "") + ")";
    } else if (st.op == 1) {
      s += dump(st.operand);
    } else {
      // The bound matches the eight entries of kOps; a new operator needs both an entry and a
      // higher bound, or it prints as a question mark.
      s += st.op < 8 ? kOps[st.op] : "?";
    }
  }
  return s + "}";
}

inline std::string dump_entry(const AggEntry& e) {
  std::string s = std::string(e.name, e.name_length) + "=";
  // An entry with steps is a computed one and its steps are dumped; otherwise it is a single
  // aggregate held in function, options and argument. A null argument leaves the parentheses
  // empty.
  if (e.parts.count) return s + dump_steps(e.parts);
  return s + dump_options(e.function, e.options) + "(" + (e.argument ? dump(e.argument) : "") + ")";
}

inline std::string dump_spec(const ExprNode* n) {
  const TwoSourceSpec* t = n->two_source;
  if (!t) return "(two-source null)";
  std::string s = t->append ? "(append" : "(diff";
  if (n->flags) s += "/" + std::to_string(n->flags);
  s += " " + dump_stage(t->left) + " " + dump_stage(t->right);
  // Append ends here; keys, whole-row mode and precision are printed for diff alone.
  if (t->append) return s + ")";
  s += " keys[";
  for (uint16_t i = 0; i < t->key_count; ++i) {
    // An exclamation mark marks a key compared exactly, so the keys k and exact(sku) give keys[k
    // sku!].
    s += (i ? " " : "") + std::string(t->keys[i].name, t->keys[i].length) + (t->key_exact[i] ? "!" : "");
  }
  s += "] whole=" + std::to_string(t->whole_rows);
  if (t->precision_count) {
    s += " prec[";
    for (uint16_t i = 0; i < t->precision_count; ++i) {
      const ExprNode* v = t->precision_values[i];
      // An interval is printed as its raw nanosecond count, so a precision of 1s gives
      // interval:1000000000. Other values, and a null one, go to dump.
      std::string value = v && v->value.kind == ValueKind::interval ? "interval:" + std::to_string(v->value.payload)
                                                                    : dump(v);
      s += (i ? " " : "") + std::string(t->precision_names[i].name, t->precision_names[i].length) + ":" + value;
    }
    s += "]";
  }
  return s + ")";
}

// Recurses through input, so the last stage is outermost and the source innermost. Where, take,
// sort and show are handled here too, so that a reduce or pivot beneath them is still reached by
// this function; a kind left to the default branch hands its whole subtree to dump.
inline std::string dump_stage(const ExprNode* n) {
  if (!n) return "null";
  switch (n->kind) {
    case NodeKind::reduce: {
      std::string s = "(reduce";
      if (n->flags) s += "/" + std::to_string(n->flags);
      s += " " + dump_stage(n->input) + " [";
      for (uint64_t i = 0; i < n->agg_entries.count; ++i) s += (i ? " " : "") + dump_entry(n->agg_entries.items[i]);
      s += "]";
      if (n->group_keys.count) {
        s += " group[";
        for (uint64_t i = 0; i < n->group_keys.count; ++i) s += (i ? " " : "") + dump_key(n->group_keys.items[i]);
        s += "]";
      }
      if (n->third) s += " gap=" + dump(n->third);
      return s + ")";
    }
    case NodeKind::show: {
      std::string s = "(show " + dump_stage(n->input);
      for (uint64_t i = 0; i < n->show_items.count; ++i) {
        const ShowItem& item = n->show_items.items[i];
        s += " " + std::string(item.name, item.name_length) + "=" + dump(item.expression);
      }
      return s + ")";
    }
    case NodeKind::pivot: {
      // A pivot node reuses the general name fields: name holds the by column and qualifier the
      // cell, which is printed only when given.
      std::string s = "(pivot " + dump_stage(n->input) + " by=" + std::string(n->name, n->name_length);
      if (n->qualifier_length) s += " cell=" + std::string(n->qualifier, n->qualifier_length);
      s += " cols[";
      for (uint64_t i = 0; i < n->pivot_columns.count; ++i) {
        const PivotColumn& c = n->pivot_columns.items[i];
        s += (i ? " " : "") + dump_value(c.key) + ":" + std::string(c.label, c.label_length);
      }
      return s + "])";
    }
    case NodeKind::attach: {
      std::string s = "(attach/" + std::to_string(n->flags) + " " + dump_stage(n->input) + " ";
      if (n->qualifier_length) s += std::string(n->qualifier, n->qualifier_length) + ".";
      s += std::string(n->name, n->name_length);
      // The first condition sits in left, op and right of the node itself and further ones in
      // attach_keys. With left null, the dump shows just the name, optionally qualified.
      if (n->left) s += " " + dump(n->left) + op_text(n->op) + dump(n->right);
      for (uint64_t i = 0; i < n->attach_keys.count; ++i) {
        const AttachKey& k = n->attach_keys.items[i];
        s += " " + dump(k.left) + op_text(k.op) + dump(k.right);
      }
      return s + ")";
    }
    case NodeKind::two_source: return dump_spec(n);
    case NodeKind::where: return "(where " + dump_stage(n->input) + " " + dump(n->left) + ")";
    case NodeKind::take:
      return "(take " + std::to_string(n->count) + " " + std::to_string(n->skip) + " " + dump_stage(n->input) + ")";
    case NodeKind::sort: {
      std::string s = "(sort " + dump_stage(n->input);
      for (uint64_t i = 0; i < n->sort_keys.count; ++i) {
        s += " " + dump(n->sort_keys.items[i].key) + (n->sort_keys.items[i].descending ? ":desc" : ":asc");
      }
      return s + ")";
    }
    default: return dump(n);
  }
}

struct VerbOutcome {
  bool ok = false;
  int32_t code = 0;
  uint32_t start = 0;
  uint32_t end = 0;
  std::string message;  // the parser's own, empty for the catalogue's
  std::string tree;
};

// One statement through parse_statement, its pipeline dumped with dump_stage.
inline VerbOutcome parse_verbs_text(std::string_view text) {
  VerbOutcome out;
  Parser parser;
  parser_init(&parser, text.data(), text.size());
  Statement st;
  // The line-end check runs only after a successful parse.
  bool ok = parse_statement(&parser, &st) && check_statement_line_end(&parser, &st);
  if (ok && parser.current.kind != LexTokenKind::end) {
    while (parser.current.kind == LexTokenKind::newline) parser_advance(&parser);
    ok = parser.current.kind == LexTokenKind::end;
  }
  // The tree is turned into text before free_statement releases the nodes; on failure it stays
  // empty.
  if (ok) out.tree = dump_stage(st.pipeline);
  free_statement(&st);
  // An error recorded in the parser counts as failure even when the calls above returned true.
  out.ok = ok && !parser.error_set;
  out.code = static_cast<int32_t>(parser.error_code);
  out.start = parser.error_span.start_offset;
  out.end = parser.error_span.end_offset;
  if (parser.error_message) out.message = parser.error_message;
  return out;
}

// A row of a table of cases: a text and the tree verb_tree gives for it.
struct TreeCase {
  const char* text;
  const char* tree;
};

// The tree of a text that must parse, or the error it gave.
inline std::string verb_tree(std::string_view text) {
  VerbOutcome o = parse_verbs_text(text);
  if (o.ok) return o.tree;
  // The error is returned as text in place of the tree, so a comparison with the expected tree
  // fails and shows the code, the start offset and any message of the parser's own.
  return "error " + std::to_string(o.code) + " at " + std::to_string(o.start) + ": " + o.message;
}

}  // namespace zeq::test
