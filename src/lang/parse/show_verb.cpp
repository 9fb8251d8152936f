// The show verb and show/unique: items named by label, column or path, exact
// keys, and the mask/stars and mask/stable calls a labelled item may hold.
#include <cstring>
#include <initializer_list>

#include "core/expr_builders.h"
#include "core/text_fold.h"
#include "lang/parse/name_set.h"
#include "lang/parse/parser.h"

namespace zeq {

namespace {

const char kDuplicateField[] =
    "two fields would have one name: give one a label - show [order: orders.id  item: items.id]";
const char kMaskKind[] =
    "mask takes its kind: mask/stars(x) shows every character as *, mask/stable(x) a stable pseudonym of the same shape";

// Short blocks compare each label with the earlier ones; from this many
// labels on a hash set keeps a long block linear.
constexpr uint64_t kLabelsBeforeTheSet = 16;

// The name set works with item indexes and reads each label back through this function. It hands
// out the item's own name without a copy, so the pointer serves only while the item stays in
// place.
void show_item_name(const void* list, uint32_t index, const char** name, size_t* length) {
  const ShowItem& item = static_cast<const NodeList<ShowItem>*>(list)->items[index];
  *name = item.name;
  *length = item.name_length;
}

// Whether an earlier item of the show has this label; false after a failure.
// The set holds the items from kLabelsBeforeTheSet on, each added when the
// next label is checked (every one of them was checked itself).
bool label_taken(Parser* p, const ExprNode* show, FoldedNameSet* set, const char* name, size_t length, bool* taken) {
  const NodeList<ShowItem>& items = show->show_items;
  *taken = false;
  // With fewer than 16 items a plain scan is enough. The comparison folds ASCII case, so `Id` and
  // `ID` count as one label.
  if (items.count < kLabelsBeforeTheSet) {
    for (uint64_t i = 0; i < items.count && !*taken; ++i) {
      *taken = ascii_fold_equal(items.items[i].name, items.items[i].name_length, name, length);
    }
    // True says only that the check ran; whether the label is in use is in `taken`.
    return true;
  }
  // Starting at set->count adds just the items the set lacks: at the 17th label items 0 to 15 go
  // in, at the 18th only item 16.
  for (uint32_t i = set->count; i < items.count; ++i) {
    if (name_set_add(set, i, items.items[i].name, items.items[i].name_length, show_item_name, &items) ==
        NameSetAnswer::out_of_memory) {
      // `taken` is still false here, so the caller keeps this error and does not report a
      // duplicate on top of it.
      parser_out_of_memory(p);
      return false;
    }
  }
  *taken = name_set_contains(set, name, length, show_item_name, &items);
  return true;
}

// Releases what the caller holds and returns null, so a failure path is one statement. Before the
// show node exists callers pass `input`; afterwards they pass `show`, whose tree contains the
// input, and never both.
ExprNode* fail_with(Parser*, ExprNode* input, ExprNode* built = nullptr) {
  free_expr_tree(input);
  free_expr_tree(built);
  return nullptr;
}

// Whether a diff or append stage lies below, before any reduce: its sides name
// items left.col, right.col and diff.col.
bool has_two_source_below(const ExprNode* input) {
  // The walk stops at a reduce even if a two_source node lies beneath it. After a reduce,
  // `left.id` is therefore named plain `id`.
  for (const ExprNode* n = input; n && n->kind != NodeKind::reduce; n = n->input) {
    if (n->kind == NodeKind::two_source) return true;
  }
  return false;
}

bool reserved_here(const LexToken& t) { return !token_is_cursor_word(t) && is_reserved_word(t); }

}  // namespace

// Starts on the word mask and reads a kind, a column and an optional part, as in
// `mask/stars(email, after: "@")`. The caller owns the returned tree; on null the error is stored
// and everything built here has been released.
ExprNode* parse_mask_call(Parser* p) {
  LexToken mask = p->current;
  parser_advance(p);
  mark_expected(p, Expect::slash);
  if (p->current.kind != LexTokenKind::slash) {
    // Reported at the saved mask token, because the parser has already moved on to whatever stands
    // where the slash should be.
    parser_fail_at(p, ErrorCode::missing_refinement, mask, kMaskKind);
    return nullptr;
  }
  parser_advance(p);
  mark_expected(p, Expect::word);
  if (p->current.kind != LexTokenKind::word) {
    parser_fail(p, ErrorCode::malformed_input);
    return nullptr;
  }
  uint32_t mode = 0;
  if (parser_word_is(p, "stars")) {
    mode = 0;
  } else if (parser_word_is(p, "stable")) {
    mode = 1;
  } else {
    parser_fail(p, ErrorCode::unknown_refinement);
    return nullptr;
  }
  parser_advance(p);
  mark_expected(p, Expect::open_paren);
  if (!expect_token(p, LexTokenKind::open_paren)) return nullptr;
  mark_expected(p, Expect::word);
  if (p->current.kind != LexTokenKind::word) {
    parser_fail(p, ErrorCode::malformed_input);
    return nullptr;
  }
  // Copied before the advance, since p->current is overwritten and a dot may still turn this word
  // into a qualifier.
  LexToken w = p->current;
  parser_advance(p);
  ExprNode* column = nullptr;
  if (p->current.kind == LexTokenKind::dot) {
    LexToken a;
    if (!read_dotted_column(p, &a)) return nullptr;
    column = make_qualified_column_ref(p, w, a);
  } else {
    column = make_column_ref(p, w);
  }
  if (!column) return nullptr;
  ExprNode* first = nullptr;
  ExprNode* second = nullptr;
  // Captures by reference, so it frees whatever has been built at the moment of the call. The
  // returns above it can be plain because no tree exists until `column` is made.
  auto fail = [&]() {
    free_expr_tree(column);
    free_expr_tree(first);
    free_expr_tree(second);
    return nullptr;
  };
  auto read_text = [&](ExprNode** out) {
    mark_expected(p, Expect::string);
    if (p->current.kind != LexTokenKind::string) {
      parser_fail(p, ErrorCode::malformed_input);
      return false;
    }
    *out = parse_string_literal(p);
    return *out != nullptr;
  };
  // The part is a multiple of 2 and the mode is 0 or 1, so their sum keeps both apart:
  // `mask/stable(x, after: "@")` gives 1 + 4 = 5, and `between` with stars gives 6.
  uint32_t part = 0;
  if (p->current.kind == LexTokenKind::comma) {
    parser_advance(p);
    mark_expected(p, Expect::word);
    if (p->current.kind != LexTokenKind::word) {
      parser_fail(p, ErrorCode::malformed_input);
      return fail();
    }
    LexToken word = p->current;
    if (parser_word_is(p, "before")) {
      part = 2;
    } else if (parser_word_is(p, "after")) {
      part = 4;
    } else if (parser_word_is(p, "between")) {
      part = 6;
    } else {
      parser_fail_at(p, ErrorCode::malformed_input, word);
      return fail();
    }
    parser_advance(p);
    if (p->current.kind != LexTokenKind::colon) {
      parser_fail(p, ErrorCode::malformed_input);
      return fail();
    }
    parser_advance(p);
    // `before` and `after` take one string, while `between` takes two in brackets, separated by
    // blanks or newlines and not by a comma.
    if (part != 6) {
      if (!read_text(&first)) return fail();
    } else {
      if (!expect_token(p, LexTokenKind::open_bracket)) return fail();
      skip_newlines(p);
      if (!read_text(&first)) return fail();
      skip_newlines(p);
      if (!read_text(&second)) return fail();
      skip_newlines(p);
      if (!expect_token(p, LexTokenKind::close_bracket)) return fail();
    }
  }
  if (!expect_token(p, LexTokenKind::close_paren)) return fail();
  ExprNode* call = new_mask_call_node(column, first, second, mode + part);
  // The three trees pass to the node only when it was made; otherwise they still belong to this
  // function and fail() releases them.
  if (!call) {
    parser_fail_at(p, ErrorCode::out_of_memory, mask);
    return fail();
  }
  return call;
}

// Takes over `input` whatever happens: on success it sits beneath the returned node, on failure it
// is freed with the rest. The token after an item's first word decides its form: `exact(`,
// `table.column`, `label:` or a bare column.
ExprNode* parse_show_verb(Parser* p, ExprNode* input) {
  parser_advance(p);
  mark_expected(p, Expect::slash);
  bool unique = false;
  if (p->current.kind == LexTokenKind::slash) {
    parser_advance(p);
    if (!parser_word_is(p, "unique")) {
      parser_fail(p, ErrorCode::unknown_refinement);
      return fail_with(p, input);
    }
    parser_advance(p);
    unique = true;
  }
  mark_expected(p, Expect::open_bracket);
  if (!expect_token(p, LexTokenKind::open_bracket)) return fail_with(p, input);
  ExprNode* show = new_show_node(input);
  if (!show) {
    parser_out_of_memory(p);
    return fail_with(p, input);
  }
  bool two_source = has_two_source_below(input);
  ScopedNameSet labels;
  for (;;) {
    skip_newlines(p);
    mark_expected(p, Expect::close_bracket);
    if (p->current.kind == LexTokenKind::close_bracket) break;
    mark_expected(p, Expect::word);
    if (p->current.kind != LexTokenKind::word) {
      parser_fail(p, ErrorCode::malformed_input);
      return fail_with(p, show);
    }
    LexToken w = p->current;
    if (reserved_here(w)) {
      parser_fail_message(p, ErrorCode::invalid_identifier, kReservedWordMessage);
      return fail_with(p, show);
    }
    // Tested before the item is read, so a list that is too long is refused at the first word that
    // does not fit.
    if (!parser_list_has_room(p, show->show_items.count, w)) return fail_with(p, show);
    parser_advance(p);
    char name[kNameBytes];
    size_t name_length = 0;
    LexToken at = w;  // where a duplicate name is reported
    ExprNode* expression = nullptr;
    // Without the parenthesis `exact` is an ordinary name, so `exact: price` is a labelled item.
    bool is_exact = token_word_is(w, "exact") && p->current.kind == LexTokenKind::open_paren;
    if (token_is_cursor_word(w) && two_source) {
      for (const char* side : {"left", "right", "diff"}) report_keyword(side);
    }
    if (is_exact) {
      expression = parse_exact_key(p, w, name);
      if (!expression) return fail_with(p, show);
      // parse_exact_key leaves a terminated string. The other branches copy without a closing
      // zero, so `name` must be used together with name_length.
      name_length = std::strlen(name);
    } else if (p->current.kind == LexTokenKind::dot) {
      LexToken a;
      if (!read_dotted_column(p, &a)) return fail_with(p, show);
      expression = make_qualified_column_ref(p, w, a);
      if (!expression) return fail_with(p, show);
      at = a;
      size_t a_length = static_cast<size_t>(a.length);
      size_t w_length = static_cast<size_t>(w.length);
      // Over two sources the side stays in the name, so `left.price` (4 + 1 + 5 = 10 bytes) and
      // `right.price` can stand in one show. Other qualifiers are dropped: `orders.id` is named
      // `id`. A side name that would be too long also falls back to the column alone.
      bool side = two_source && (token_text_is(w, "left") || token_text_is(w, "right") || token_text_is(w, "diff"));
      if (side && w_length + 1 + a_length <= kMaxNameLength) {
        std::memcpy(name, w.text, w_length);
        name[w_length] = '.';
        std::memcpy(name + w_length + 1, a.text, a_length);
        name_length = w_length + 1 + a_length;
      } else {
        std::memcpy(name, a.text, a_length);
        name_length = a_length;
      }
    } else if (p->current.kind == LexTokenKind::colon) {
      parser_advance(p);
      // A label never becomes a column reference, so its length is checked here, before the copy
      // into the fixed buffer.
      if (w.length > static_cast<int32_t>(kMaxNameLength)) {
        parser_fail_at(p, ErrorCode::invalid_identifier, w);
        return fail_with(p, show);
      }
      name_length = static_cast<size_t>(w.length);
      std::memcpy(name, w.text, name_length);
    } else {
      expression = make_column_ref(p, w);
      if (!expression) return fail_with(p, show);
      name_length = static_cast<size_t>(w.length);
      std::memcpy(name, w.text, name_length);
    }
    bool taken = false;
    // Runs before a labelled expression is parsed, so a repeated label is reported ahead of any
    // error in its expression. The expression is not part of `show` yet and has to be freed
    // separately.
    if (!label_taken(p, show, &labels.set, name, name_length, &taken) || taken) {
      if (taken) parser_fail_at(p, ErrorCode::duplicate_setword, at, kDuplicateField);
      free_expr_tree(expression);
      return fail_with(p, show);
    }
    // Only the label form arrives without an expression. A mask call is then the whole expression:
    // whatever follows its closing parenthesis is read as the next item.
    if (!expression) {
      expression = parser_word_is(p, "mask") ? parse_mask_call(p) : parse_expression(p);
      if (!expression) return fail_with(p, show);
    }
    // From here on `show` owns the expression, so later failures free `show` alone.
    if (!show_node_add_item(show, name, name_length, expression)) {
      free_expr_tree(expression);
      parser_out_of_memory(p);
      return fail_with(p, show);
    }
  }
  parser_advance(p);
  if (show->show_items.count == 0) {
    parser_fail(p, ErrorCode::empty_required_block);
    return fail_with(p, show);
  }
  if (!unique) return show;
  // The distinct node goes above the show, so rows are compared by the shown items and not by all
  // input columns.
  ExprNode* distinct = new_distinct_node(show, nullptr);
  if (!distinct) {
    parser_out_of_memory(p);
    return fail_with(p, show);
  }
  return distinct;
}

}  // namespace zeq
