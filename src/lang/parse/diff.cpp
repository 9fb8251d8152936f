// diff and diff/all: two row sources (tables or [from ...] sub-queries) and a
// block of key columns, exact keys and precision entries, parsed into a
// two-source stage whose TwoSourceSpec the resolver completes.
#include <cstring>

#include "core/expr_builders.h"
#include "lang/parse/parser.h"
#include "lang/parse/query_verbs.h"

namespace zeq {

namespace {

// Parses a diff statement into one two_source node. parse_diff_source reads the optional /all,
// then both sides, then the block, and gathers the results in a TwoSourceSpec that owns them until
// the finished node takes it over. Keys and precision entries may be mixed in the block, so the
// rule that precision needs a key is checked after the block is closed. A failure frees what was
// built, leaves the error on the parser and returns null or false.
const char kSideMessage[] = "a side of diff is a table or a sub-query [from \xE2\x80\xA6]";
const char kNothingElse[] = "the diff block holds the key columns and precision: \xE2\x80\x94 nothing else";
const char kTooManyPrecisions[] = "too many precision entries";
const char kTooManyKeys[] = "a diff key has at most 16 columns";
const char kExactColumn[] = "exact(\xE2\x80\xA6) takes a key column: exact(doc)";
const char kExactOneColumn[] = "exact(\xE2\x80\xA6) takes one key column: exact(doc)";
const char kAboveZero[] = "precision must be above zero: a difference smaller than it does not count";
const char kNumberOrInterval[] = "precision is a number or an interval: precision: 0.01, precision: 1s";
const char kPrecisionNeedsKey[] =
    "precision needs a key: diff a b [key  precision: \xE2\x80\xA6]; without a key whole rows are compared";

// Set in the flags of the two_source node; a plain diff leaves them 0.
constexpr uint32_t kDiffAll = 1;

// Expects a literal that is_precision_literal has accepted; other kinds just answer false. A
// number is judged by its digits as written, so nothing is rounded: "0.00" is zero, while "0.0001"
// is not because of its 1.
bool is_zero_literal(const ExprNode* n) {
  switch (n->value.kind) {
    case ValueKind::row_id:
    case ValueKind::interval: return n->value.payload == 0;
    case ValueKind::number:
      for (uint16_t i = 0; i < n->name_length; ++i) {
        if (n->name[i] >= '1' && n->name[i] <= '9') return false;
      }
      return true;
    default: return false;
  }
}

// A number passes only when it is kept as text, since that text is what is_zero_literal scans.
bool is_precision_literal(const ExprNode* n) {
  if (n->kind != NodeKind::literal) return false;
  ValueKind k = n->value.kind;
  return k == ValueKind::row_id || k == ValueKind::interval || (k == ValueKind::number && is_text_number_literal(n));
}

// Adds one entry to the parallel arrays precision_names and precision_values. A null name is the
// form without a column, "precision: 0.01", and leaves the name slot untouched. The value is
// parsed before the limit is tested, so it has to be freed when there is no room.
bool add_precision(Parser* p, TwoSourceSpec* spec, const LexToken& at, const LexToken* name) {
  ExprNode* value = parse_precision_value(p);
  if (!value) return false;
  if (spec->precision_count >= kMaxDiffPrecisions) {
    free_expr_tree(value);
    parser_fail_at(p, ErrorCode::malformed_input, at, kTooManyPrecisions);
    return false;
  }
  // From here the spec owns the value; no return may come between counting the slot and filling
  // it.
  uint16_t i = spec->precision_count++;
  if (name) set_name_slot(&spec->precision_names[i], name->text, static_cast<size_t>(name->length));
  spec->precision_values[i] = value;
  return true;
}

// Reads the form with one value per column, such as [price: 0.01 seen: 1s], starting on the '['.
// An empty block is accepted and adds no entry.
bool parse_precision_block(Parser* p, TwoSourceSpec* spec) {
  parser_advance(p);
  for (;;) {
    skip_newlines(p);
    mark_expected(p, Expect::close_bracket);
    mark_expected(p, Expect::word);
    if (p->current.kind == LexTokenKind::close_bracket) {
      parser_advance(p);
      return true;
    }
    if (p->current.kind != LexTokenKind::word) {
      parser_fail(p, ErrorCode::malformed_input);
      return false;
    }
    // A copy, because the name is still needed after the parser has moved on to its value.
    LexToken name = p->current;
    if (name.length > static_cast<int32_t>(kMaxNameLength)) {
      parser_fail(p, ErrorCode::invalid_identifier);
      return false;
    }
    parser_advance(p);
    if (!expect_token(p, LexTokenKind::colon)) return false;
    if (!add_precision(p, spec, name, &name)) return false;
  }
}

// A key column after its word was stepped over; `word` is that word.
bool parse_diff_key(Parser* p, TwoSourceSpec* spec, const LexToken& word) {
  // The word "exact" is special only with a '(' after it; otherwise it goes on as the name of a
  // key column. For exact(doc) the key becomes doc, and later errors point at doc.
  LexToken key = word;
  bool exact = false;
  if (token_text_is(word, "exact") && p->current.kind == LexTokenKind::open_paren) {
    parser_advance(p);
    mark_expected(p, Expect::word);
    if (p->current.kind != LexTokenKind::word) {
      parser_fail_message(p, ErrorCode::malformed_input, kExactColumn);
      return false;
    }
    key = p->current;
    parser_advance(p);
    mark_expected(p, Expect::close_paren);
    if (p->current.kind != LexTokenKind::close_paren) {
      parser_fail_message(p, ErrorCode::malformed_input, kExactOneColumn);
      return false;
    }
    parser_advance(p);
    exact = true;
  }
  if (!token_is_cursor_word(key) && is_reserved_word(key)) {
    parser_fail_at(p, ErrorCode::invalid_identifier, key, kReservedWordMessage);
    return false;
  }
  // kTooManyKeys names the limit in words, so it has to change together with kMaxDiffKeys.
  if (spec->key_count >= kMaxDiffKeys) {
    parser_fail_at(p, ErrorCode::malformed_input, key, kTooManyKeys);
    return false;
  }
  if (key.length > static_cast<int32_t>(kMaxNameLength)) {
    parser_fail_at(p, ErrorCode::invalid_identifier, key);
    return false;
  }
  // The checks come before the count is raised, so a refused key leaves the spec unchanged.
  uint16_t i = spec->key_count++;
  set_name_slot(&spec->keys[i], key.text, static_cast<size_t>(key.length));
  spec->key_exact[i] = exact ? 1 : 0;
  return true;
}

}  // namespace

// Parses a whole expression and then insists on a literal, so a column name gets the message about
// numbers and intervals rather than a bare syntax error. The kind is tested before zero because
// is_zero_literal knows only the accepted kinds. Errors point at the first token of the value, and
// the caller owns the result.
ExprNode* parse_precision_value(Parser* p) {
  LexToken at = p->current;
  ExprNode* value = parse_expression(p);
  if (!value) return nullptr;
  const char* message = !is_precision_literal(value) ? kNumberOrInterval
                        : is_zero_literal(value)     ? kAboveZero
                                                     : nullptr;
  if (message) {
    free_expr_tree(value);
    parser_fail_at(p, ErrorCode::malformed_input, at, message);
    return nullptr;
  }
  return value;
}

bool parse_diff_block(Parser* p, TwoSourceSpec* spec) {
  skip_newlines(p);
  if (!expect_token(p, LexTokenKind::open_bracket)) return false;
  for (;;) {
    skip_newlines(p);
    mark_expected(p, Expect::close_bracket);
    mark_expected(p, Expect::word);
    if (p->current.kind == LexTokenKind::close_bracket) {
      parser_advance(p);
      // Also set when the block holds precision entries but no key; parse_diff_source refuses that
      // case afterwards.
      if (spec->key_count == 0) spec->whole_rows = 1;
      return true;
    }
    if (p->current.kind != LexTokenKind::word) {
      parser_fail(p, ErrorCode::malformed_input);
      return false;
    }
    LexToken word = p->current;
    if (token_is_cursor_word(word)) {
      report_keyword("precision");
      report_keyword("exact");
    }
    // The word is stepped over before its role is known: a colon after it makes it a setting,
    // anything else makes it a key. That is why parse_diff_key is given the word as an argument.
    parser_advance(p);
    if (p->current.kind == LexTokenKind::colon) {
      if (!token_text_is(word, "precision")) {
        parser_fail_at(p, ErrorCode::malformed_input, word, kNothingElse);
        return false;
      }
      parser_advance(p);
      mark_expected(p, Expect::open_bracket);
      // "precision: 0.01" adds one entry without a name, and "precision: [price: 0.01]" adds one
      // for each named column.
      bool ok = p->current.kind == LexTokenKind::open_bracket ? parse_precision_block(p, spec)
                                                              : add_precision(p, spec, word, nullptr);
      if (!ok) return false;
      continue;
    }
    if (token_text_is(word, "exact")) mark_expected(p, Expect::open_paren);
    if (!parse_diff_key(p, spec, word)) return false;
  }
}

// A '[' here must open a sub-query, and parse_subquery is entered with "from" still the current
// token. Without a '[' the side is read as a table source. The caller owns the returned tree.
ExprNode* parse_diff_side(Parser* p) {
  skip_newlines(p);
  mark_expected(p, Expect::open_bracket);
  if (p->current.kind != LexTokenKind::open_bracket) return parse_table_source(p);
  parser_advance(p);
  skip_newlines(p);
  if (!parser_word_is(p, "from")) {
    parser_fail_message(p, ErrorCode::malformed_input, kSideMessage);
    return nullptr;
  }
  ExprNode* side = parse_subquery(p);
  if (!side) return nullptr;
  skip_newlines(p);
  if (!expect_token(p, LexTokenKind::close_bracket)) {
    free_expr_tree(side);
    return nullptr;
  }
  return side;
}

ExprNode* parse_diff_source(Parser* p) {
  LexToken at = p->current;
  parser_advance(p);
  mark_expected(p, Expect::slash);
  uint32_t flags = 0;
  // The slash belongs to diff only when it touches the word, so "diff/all" is the refinement and
  // "diff /all" is not.
  if (p->current.kind == LexTokenKind::slash && p->current.start_offset == at.end_offset) {
    parser_advance(p);
    if (!parser_word_is(p, "all")) {
      parser_fail(p, ErrorCode::unknown_refinement);
      return nullptr;
    }
    parser_advance(p);
    flags = kDiffAll;
  }
  TwoSourceSpec* spec = new_two_source_spec();
  if (!spec) {
    parser_fail_at(p, ErrorCode::out_of_memory, at);
    return nullptr;
  }
  // The sides are stored in the spec as soon as they are parsed, so releasing the spec is the only
  // cleanup a failure needs.
  auto fail = [&]() -> ExprNode* {
    free_two_source_spec(spec);
    return nullptr;
  };
  // The stage stands one level above the taller of its sides.
  HeightMark mark = height_begin(p);
  spec->left = parse_diff_side(p);
  // When the left side fails, right stays null, and the one test of right below covers both sides.
  if (spec->left) spec->right = parse_diff_side(p);
  uint32_t height = height_end(p, mark);
  // With sides of heights 3 and 5 the mark yields 5 and the stage is checked at 6, before the
  // block is read.
  if (!spec->right || !parser_raise_height(p, height + 1) || !parse_diff_block(p, spec)) return fail();
  if (spec->key_count == 0 && spec->precision_count > 0) {
    parser_fail_at(p, ErrorCode::malformed_input, at, kPrecisionNeedsKey);
    return fail();
  }
  // The last step that can fail; after it the node owns the spec, and fail must not be called.
  ExprNode* stage = new_expr_node(NodeKind::two_source);
  if (!stage) {
    parser_fail_at(p, ErrorCode::out_of_memory, at);
    return fail();
  }
  stage->two_source = spec;
  stage->flags = flags;
  return stage;
}

}  // namespace zeq
