// pivot [by: key cols: [values] cell: name] over a grouped reduce. When the
// reduce block had computed entries, the show over them is taken off, the
// reduce pivoted, and the show rebuilt over the pivot with the computed cell
// repeated per output column.
#include <cstring>

#include "core/expr_builders.h"
#include "lang/parse/parser.h"
#include "lang/parse/query_verbs.h"

namespace zeq {

namespace {

const char kEmptyColumn[] = "a pivot column is named by its text, and \"\" names none - give it a header: blank: \"\"";
constexpr int32_t kMaxCellName = static_cast<int32_t>(kMaxQualifierLength);

bool is_grouped_reduce(const ExprNode* n) { return n && n->kind == NodeKind::reduce && n->group_keys.count > 0; }

// Lengths are compared first, so memcmp never reads past the shorter name.
bool same_name(const char* a, size_t a_length, const char* b, size_t b_length) {
  return a_length == b_length && std::memcmp(a, b, a_length) == 0;
}

// Yields a name only for a plain column or a named key; other keys answer false. The name points
// into the node and lives as long as it does.
bool key_name(const ExprNode* key, const char** name, uint16_t* length) {
  if (!key || (key->kind != NodeKind::column_name && key->kind != NodeKind::named) || key->name_length == 0) {
    return false;
  }
  *name = key->name;
  *length = key->name_length;
  return true;
}

bool is_group_key_name(const ExprNode* reduce, const char* name, size_t length) {
  for (uint64_t i = 0; i < reduce->group_keys.count; ++i) {
    const char* k = nullptr;
    uint16_t k_length = 0;
    if (key_name(reduce->group_keys.items[i], &k, &k_length) && same_name(k, k_length, name, length)) return true;
  }
  return false;
}

bool is_entry_name(const ExprNode* reduce, const char* name, size_t length) {
  for (uint64_t i = 0; i < reduce->agg_entries.count; ++i) {
    const AggEntry& e = reduce->agg_entries.items[i];
    if (same_name(e.name, e.name_length, name, length)) return true;
  }
  return false;
}

// A text longer than kMaxNameLength leaves the label empty rather than cutting it;
// pivot_apply_computed_cell refuses such a column.
void set_header(PivotColumn* column, const char* text, size_t length) {
  if (length > kMaxNameLength) return;
  set_name_field(column->label, kNameBytes, &column->label_length, text, length);
}

// Frees only the first `count` keys. A column that failed to parse is not counted yet, so
// parse_pivot_column has to release its own value.
void free_columns(PivotColumn* columns, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) free_values(1, &columns[i].key);
}

// What read_options gathers. The tokens are meaningful only when their has_ flag is set, and the
// first `count` columns own their keys until new_pivot_node succeeds.
struct PivotOptions {
  LexToken by;
  LexToken cell;
  bool has_by;
  bool has_cell;
  PivotColumn columns[kMaxPivotColumns];
  uint32_t count;
};

// A word option value of at most `limit` bytes.
bool read_option_word(Parser* p, int32_t limit, LexToken* out) {
  mark_expected(p, Expect::word);
  if (p->current.kind != LexTokenKind::word) {
    parser_fail(p, ErrorCode::malformed_input);
    return false;
  }
  if (p->current.length > limit) {
    parser_fail(p, ErrorCode::invalid_identifier);
    return false;
  }
  *out = p->current;
  parser_advance(p);
  return true;
}

// Appends to the columns already there, so a second `cols:` extends the first. After an error the
// current token becomes the end token, which also ends this loop.
bool read_columns(Parser* p, PivotOptions* o) {
  mark_expected(p, Expect::open_bracket);
  if (p->current.kind != LexTokenKind::open_bracket) {
    parser_syntax_error(p);
    return false;
  }
  parser_advance(p);
  for (;;) {
    skip_newlines(p);
    mark_expected(p, Expect::close_bracket);
    if (p->current.kind == LexTokenKind::close_bracket) break;
    if (p->current.kind == LexTokenKind::end) {
      parser_syntax_error(p);
      return false;
    }
    // Tested after the closing bracket, so a list of exactly kMaxPivotColumns passes and only one
    // more entry fails, before anything is written past the array.
    if (o->count == kMaxPivotColumns) {
      parser_fail(p, ErrorCode::pivot_too_many_columns);
      return false;
    }
    // The slot is filled first and counted after success, which keeps free_columns away from a
    // half-read column.
    if (!parse_pivot_column(p, &o->columns[o->count])) return false;
    ++o->count;
  }
  parser_advance(p);
  return true;
}

// Options may come in any order and none is required here; parse_pivot checks for missing ones. A
// repeated `by` or `cell` overwrites the earlier token.
bool read_options(Parser* p, PivotOptions* o) {
  static const char* const kOptions[] = {"by", "cols", "cell"};
  for (;;) {
    skip_newlines(p);
    mark_expected(p, Expect::close_bracket);
    mark_expected(p, Expect::word);
    if (p->current.kind == LexTokenKind::close_bracket) break;
    if (p->current.kind != LexTokenKind::word) {
      parser_fail(p, ErrorCode::malformed_input);
      return false;
    }
    LexToken word = p->current;
    // At the completion cursor this reports all three words and answers false, so a completion
    // parse stops here with the options recorded.
    bool known = token_word_in(word, kOptions, 3);
    if (!known || parser_peek(p).kind != LexTokenKind::colon) {
      parser_fail(p, ErrorCode::malformed_input);
      return false;
    }
    parser_advance(p);
    parser_advance(p);
    bool ok = false;
    // The word was already reported above, so the quiet comparison is used to pick the branch.
    if (token_text_is(word, "by")) {
      ok = read_option_word(p, static_cast<int32_t>(kMaxNameLength), &o->by);
      o->has_by = o->has_by || ok;
    } else if (token_text_is(word, "cell")) {
      ok = read_option_word(p, kMaxCellName, &o->cell);
      o->has_cell = o->has_cell || ok;
    } else {
      ok = read_columns(p, o);
    }
    if (!ok) return false;
  }
  parser_advance(p);
  return true;
}

// Takes over both trees and frees them. ErrorCode::none means the error is already stored and only
// the clean-up is left. The null result lets callers return the call directly.
ExprNode* fail_pivot(Parser* p, ErrorCode code, const LexToken& at, ExprNode* a, ExprNode* b) {
  if (code != ErrorCode::none) parser_fail_at(p, code, at);
  free_expr_tree(a);
  free_expr_tree(b);
  return nullptr;
}

// Looks for column names that are the pivot key or an aggregate, the latter being a name starting
// with '%' or an entry of the reduce. It must follow the same links as rename_column_refs, or a
// reference could be counted but never renamed.
void scan_refs(const ExprNode* n, const ExprNode* reduce, const char* by, uint16_t by_length, CellRefs* r) {
  if (!n) return;
  if (n->kind == NodeKind::column_name) {
    if (same_name(n->name, n->name_length, by, by_length)) r->by_key = true;
    if ((n->name_length > 0 && n->name[0] == '%') || is_entry_name(reduce, n->name, n->name_length)) {
      if (!r->aggregate) {
        r->aggregate = n->name;
        r->aggregate_length = n->name_length;
        r->count = 1;
      } else if (!same_name(n->name, n->name_length, r->aggregate, r->aggregate_length)) {
        // Counts references that differ from the first one found, not distinct names: a + a gives
        // 1, a + b gives 2, a + b + b gives 3. Callers only rely on 1 meaning a single aggregate,
        // however often it is used.
        ++r->count;
      }
    }
  }
  scan_refs(n->input, reduce, by, by_length, r);
  scan_refs(n->left, reduce, by, by_length, r);
  scan_refs(n->right, reduce, by, by_length, r);
  scan_refs(n->third, reduce, by, by_length, r);
  for (uint64_t i = 0; i < n->args.count; ++i) scan_refs(n->args.items[i], reduce, by, by_length, r);
  for (uint64_t i = 0; i < n->arms.count; ++i) scan_refs(n->arms.items[i].result, reduce, by, by_length, r);
}

}  // namespace

// Resets `refs` before the walk. The aggregate name it returns points into `expression`, so it
// must not outlive that tree.
void scan_cell_refs(const ExprNode* expression, const ExprNode* reduce, const char* by_key, uint16_t by_length,
                    CellRefs* refs) {
  *refs = CellRefs{};
  scan_refs(expression, reduce, by_key, by_length, refs);
}

// Edits the tree in place, so a caller that needs the original passes a clone.
void rename_column_refs(ExprNode* n, const char* old_name, uint16_t old_length, const char* new_name,
                        uint16_t new_length) {
  if (!n) return;
  if (n->kind == NodeKind::column_name && same_name(n->name, n->name_length, old_name, old_length)) {
    set_node_name(n, new_name, new_length);
  }
  rename_column_refs(n->input, old_name, old_length, new_name, new_length);
  rename_column_refs(n->left, old_name, old_length, new_name, new_length);
  rename_column_refs(n->right, old_name, old_length, new_name, new_length);
  rename_column_refs(n->third, old_name, old_length, new_name, new_length);
  for (uint64_t i = 0; i < n->args.count; ++i) {
    rename_column_refs(n->args.items[i], old_name, old_length, new_name, new_length);
  }
  for (uint64_t i = 0; i < n->arms.count; ++i) {
    rename_column_refs(n->arms.items[i].result, old_name, old_length, new_name, new_length);
  }
}

// read_string_literal leaves the string token current, hence the advance here; the literal branch
// adds none of its own.
bool parse_pivot_column_value(Parser* p, Value* value) {
  if (p->current.kind != LexTokenKind::string) return parse_pattern_literal(p, value, nullptr);
  if (!read_string_literal(p, value)) return false;
  parser_advance(p);
  return true;
}

// Accepts Q1 (text key and header alike), first: "Q1" (header, then value), "Q1", or a literal
// such as true. The record is zeroed first, so a label that is not set has length 0.
bool parse_pivot_column(Parser* p, PivotColumn* column) {
  static const char* const kWords[] = {"true", "false", "none"};
  std::memset(static_cast<void*>(column), 0, sizeof(PivotColumn));
  mark_expected(p, Expect::word);
  mark_expected(p, Expect::string);
  LexToken t = p->current;
  // These three words are values, not text keys or headers, so they fall through to
  // parse_pattern_literal below.
  bool literal_word = t.kind == LexTokenKind::word && token_word_in(t, kWords, 3);
  if (t.kind == LexTokenKind::word && !literal_word) {
    if (parser_peek(p).kind != LexTokenKind::colon) {
      column->key.kind = ValueKind::text;
      column->key.payload = static_cast<uint64_t>(t.length);
      value_set_bytes(column->key, t.text);
      set_header(column, t.text, static_cast<size_t>(t.length));
      parser_advance(p);
      return true;
    }
    // A header written out must fit and is refused otherwise, unlike a bare word, which keeps its
    // full key and merely goes without a label.
    if (t.length > static_cast<int32_t>(kMaxNameLength)) {
      parser_fail(p, ErrorCode::invalid_identifier);
      return false;
    }
    parser_advance(p);
    parser_advance(p);
    if (!parse_pivot_column_value(p, &column->key)) return false;
    set_header(column, t.text, static_cast<size_t>(t.length));
    return true;
  }
  if (t.kind == LexTokenKind::string) {
    if (!read_string_literal(p, &column->key)) return false;
    // For text the payload is the byte length. The value is released here because the caller has
    // not counted this column.
    if (column->key.payload == 0) {
      free_values(1, &column->key);
      parser_fail_message(p, ErrorCode::invalid_identifier, kEmptyColumn);
      return false;
    }
    size_t length = static_cast<size_t>(column->key.payload);
    // The label is cut at kMaxNameLength bytes while the key keeps the whole text, so matching is
    // unaffected.
    set_name_field(column->label, kNameBytes, &column->label_length, value_bytes(column->key),
                   length < kMaxNameLength ? length : kMaxNameLength);
    parser_advance(p);
    return true;
  }
  if (!parse_pattern_literal(p, &column->key, nullptr)) return false;
  set_header(column, t.text, t.length > 0 ? static_cast<size_t>(t.length) : 0);
  return true;
}

// Takes over `pivot` and the detached `show`, and returns the pivot, a new show over it, or null
// after an error. With keys region and quarter, pivot by quarter, columns Q1 and Q2 and a cell
// total * 2, the new show holds region, Q1 * 2 under Q1 and Q2 * 2 under Q2.
ExprNode* pivot_apply_computed_cell(Parser* p, ExprNode* pivot, ExprNode* show, bool cell_written, const LexToken& at) {
  const ExprNode* reduce = pivot->input;
  const ShowItem* item = nullptr;
  for (uint64_t i = 0; i < show->show_items.count && !item; ++i) {
    const ShowItem& s = show->show_items.items[i];
    // A written cell picks the show item of that name; without one, the first item that is not a
    // group key is taken.
    bool chosen = cell_written ? same_name(s.name, s.name_length, pivot->qualifier, pivot->qualifier_length)
                               : !is_group_key_name(reduce, s.name, s.name_length);
    if (chosen) item = &s;
  }
  // No computed entry matches, so the pivot stands with its qualifier as it is.
  if (!item) {
    free_expr_tree(show);
    return pivot;
  }
  CellRefs refs;
  scan_cell_refs(item->expression, reduce, pivot->name, pivot->name_length, &refs);
  const ExprNode* cell = item->expression;
  // A bare aggregate needs no arithmetic per column: the pivot can use it as its cell directly.
  // The name lives in the show, so it is handed over before the show is freed.
  if (cell && cell->kind == NodeKind::column_name && refs.aggregate && !refs.by_key) {
    set_node_qualifier(pivot, refs.aggregate, refs.aggregate_length);
    free_expr_tree(show);
    return pivot;
  }
  bool headers = true;
  for (uint64_t i = 0; i < pivot->pivot_columns.count; ++i) {
    headers = headers && pivot->pivot_columns.items[i].label_length > 0;
  }
  // Each output column holds one aggregate under its label. A cell using no aggregate or several,
  // one reading the pivot key, or a column without a label cannot be expressed by renaming.
  if (refs.count != 1 || refs.by_key || !headers) return fail_pivot(p, ErrorCode::unsupported, at, pivot, show);
  char aggregate[kNameBytes];
  uint16_t aggregate_length = refs.aggregate_length;
  std::memcpy(aggregate, refs.aggregate, aggregate_length);
  set_node_qualifier(pivot, aggregate, aggregate_length);
  ExprNode* rebuilt = new_show_node(pivot);
  bool ok = rebuilt != nullptr;
  for (uint64_t i = 0; ok && i < reduce->group_keys.count; ++i) {
    const char* name = nullptr;
    uint16_t length = 0;
    // The pivot key is spread over the columns and is no longer one itself, so it is left out, as
    // are keys without a name.
    if (!key_name(reduce->group_keys.items[i], &name, &length) ||
        same_name(name, length, pivot->name, pivot->name_length)) {
      continue;
    }
    ExprNode* ref = new_column_name_node(name, length);
    ok = ref && show_node_add_item(rebuilt, name, length, ref);
    if (!ok) free_expr_tree(ref);
  }
  for (uint64_t i = 0; ok && i < pivot->pivot_columns.count; ++i) {
    const PivotColumn& c = pivot->pivot_columns.items[i];
    // Every column needs its own copy, since the rename changes nodes in place and the next column
    // starts again from the original name.
    ExprNode* copy = clone_expr_tree(cell);
    if (copy) rename_column_refs(copy, aggregate, aggregate_length, c.label, c.label_length);
    ok = copy && show_node_add_item(rebuilt, c.label, c.label_length, copy);
    if (!ok) free_expr_tree(copy);
  }
  // Once built, the new show holds the pivot as its input, so only the outer tree is freed.
  if (!ok) return fail_pivot(p, ErrorCode::out_of_memory, at, rebuilt ? rebuilt : pivot, show);
  free_expr_tree(show);
  return rebuilt;
}

// Owns `input` from the start: each path hands it on in the result or frees it. The error position
// `at` is the verb itself.
ExprNode* parse_pivot(Parser* p, ExprNode* input) {
  LexToken at = p->current;
  parser_advance(p);
  ExprNode* show = nullptr;
  ExprNode* candidate = input;
  // Only the show most recently noted by the parser, directly over a reduce, counts as the
  // computed part of that reduce; another show makes the pivot fail as ungrouped.
  if (input && input == p->last_show && input->kind == NodeKind::show && input->input &&
      input->input->kind == NodeKind::reduce) {
    show = input;
    candidate = input->input;
    // Detached so that the show and the reduce can be freed separately; otherwise fail_pivot would
    // free the reduce twice.
    show->input = nullptr;
  }
  // The show may be freed below, so no later verb may compare against this pointer.
  p->last_show = nullptr;
  if (!is_grouped_reduce(candidate)) return fail_pivot(p, ErrorCode::pivot_without_group, at, candidate, show);
  mark_expected(p, Expect::open_bracket);
  if (p->current.kind != LexTokenKind::open_bracket) {
    parser_syntax_error(p);
    return fail_pivot(p, ErrorCode::none, at, candidate, show);
  }
  parser_advance(p);
  PivotOptions o{};
  if (!read_options(p, &o)) {
    free_columns(o.columns, o.count);
    return fail_pivot(p, ErrorCode::none, at, candidate, show);
  }
  // With both missing, the absent `by` is the one reported.
  ErrorCode missing = !o.has_by      ? ErrorCode::pivot_unknown_key
                      : o.count == 0 ? ErrorCode::pivot_empty
                                     : ErrorCode::none;
  if (missing != ErrorCode::none) {
    free_columns(o.columns, o.count);
    return fail_pivot(p, missing, at, candidate, show);
  }
  // On success the pivot holds the reduce and the column keys, which is why free_columns runs only
  // when this fails.
  ExprNode* pivot = new_pivot_node(candidate, o.by.text, static_cast<size_t>(o.by.length), o.count, o.columns);
  if (!pivot) {
    free_columns(o.columns, o.count);
    return fail_pivot(p, ErrorCode::out_of_memory, at, candidate, show);
  }
  if (o.has_cell) set_node_qualifier(pivot, o.cell.text, static_cast<size_t>(o.cell.length));
  if (!show) return pivot;
  return pivot_apply_computed_cell(p, pivot, show, o.has_cell, at);
}

}  // namespace zeq
