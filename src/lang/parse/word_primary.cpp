// Words in value position: true, false, none, calls, match and cases, column
// references (plain, qualified, this.col, this.tab.col) and aggregates; and
// the keyword forms choose, join, either, now/today/yesterday and the checks.
#include <algorithm>
#include <cstring>
#include <iterator>

#include "core/ast_alloc.h"
#include "core/expr_builders.h"
#include "lang/parse/parser.h"

namespace zeq {

namespace {

// Turns a word in value position into an expression tree. parse_word_primary sorts the word into a
// literal, a call, match or cases, a column reference or an aggregate, using blanks and the next
// tokens where a word could be several of these. The keyword form parsers start after the opening
// bracket or parenthesis and consume the closing one. They return null after reporting an error on
// the Parser, and free whatever subtrees they hold by then. Nesting is bounded through levels and
// heights kept on the Parser, so levels that are entered must be left on each path.
const char kAggregateInShow[] =
    "in a show only sum, avg, min, max and count stand as a window over the rows; this one is a reduce entry";
const char kChooseNotNone[] =
    "choose already takes the first value that is not none: write choose [a b] - no refinement";
const char kChooseUnknown[] = "unknown 'choose' refinement - expected /true or /positive, or none: choose [a b]";
const char kNotValue[] =
    "not-value is not a word: write not is-value(x) - or is-blank(x) for nothing here (none, never filled, empty text)";
const char kNotNone[] =
    "not-none is not a word: write not is-none(x) - or not-blank(x) for a cell that holds something";
const char kNotEmpty[] =
    "not-empty is not a word: write not is-empty(x) - or not-blank(x) for a cell that holds something";

// Each arm becomes one nested either node, so this also bounds how deep a single cases block can
// make the tree by itself.
constexpr uint32_t kMaxCasesArms = 64;

ExprNode* bool_literal(Parser* p, bool value) {
  Value v;
  v.kind = ValueKind::boolean;
  v.payload = value ? 1 : 0;
  ExprNode* node = new_literal_node(v);
  if (!node) parser_out_of_memory(p);
  return node;
}

// A default-constructed Value stands for none here, so its defaults must keep that meaning.
ExprNode* none_literal(Parser* p) {
  ExprNode* node = new_literal_node(Value{});
  if (!node) parser_out_of_memory(p);
  return node;
}

// end_offset is just past the last byte, so equal offsets mean that nothing lies between the
// tokens. In 'sum(x)' with sum at bytes 10 to 12, both offsets are 13; with a blank before the '('
// the second is 14.
bool glued(const LexToken& before, const LexToken& after) { return after.start_offset == before.end_offset; }

// Whether a soft call word is followed by its call: '(' (blanks allowed) or a
// glued '/' and word.
bool call_follows(Parser* p, const LexToken& word) {
  LexToken next, after;
  parser_peek2(p, &next, &after);
  if (next.kind == LexTokenKind::open_paren) return true;
  // Both gaps around the '/' must be closed, so 'today / qty' stays a division by a column, while
  // a word glued on both sides of the slash reads as a refinement.
  if (next.kind != LexTokenKind::slash || !glued(word, next)) return false;
  if (after.kind == LexTokenKind::word && glued(next, after)) return true;
  // During completion the cursor may stand right after the slash, before any refinement has been
  // typed. That counts as a call too, so the parse goes on into the call.
  if (p->completion) {
    if (after.kind == LexTokenKind::end || after.start_offset >= p->completion->cursor_offset) return true;
  }
  return false;
}

// The word w has already been consumed. One name gives a plain reference and two give a qualified
// one, where 'this.col' passes this as the qualifier. Three names need this in front, and a
// further dot is a syntax error.
ExprNode* column_reference(Parser* p, const LexToken& w) {
  if (p->current.kind != LexTokenKind::dot) return make_column_ref(p, w);
  parser_advance(p);
  if (p->current.kind != LexTokenKind::word) {
    parser_syntax_error(p);
    return nullptr;
  }
  LexToken a = p->current;
  parser_advance(p);
  if (p->current.kind != LexTokenKind::dot) return make_qualified_column_ref(p, w, a);
  if (!token_text_is(w, "this")) {
    parser_syntax_error(p);
    return nullptr;
  }
  parser_advance(p);
  if (p->current.kind != LexTokenKind::word) {
    parser_syntax_error(p);
    return nullptr;
  }
  LexToken b = p->current;
  parser_advance(p);
  if (p->current.kind == LexTokenKind::dot) {
    parser_syntax_error(p);
    return nullptr;
  }
  // In 'this.tab.col' a is the table and b the column. The leading this is recorded as flag bit 0,
  // which tells the node from a plain 'tab.col'.
  ExprNode* node = make_qualified_column_ref(p, a, b);
  if (node) node->flags |= 1;
  return node;
}

// Called with w consumed and the current token at '(' or at the '/' of a refinement. An active
// collector takes aggregates first; only without one is the window form tried, and what is left
// becomes an error.
ExprNode* aggregate_primary(Parser* p, const LexToken& w, bool aggregate, bool refined) {
  if (p->agg_collector && aggregate) {
    LevelGuard level(p);
    if (!level.ok()) return nullptr;
    return parse_collected_aggregate(p, w);
  }
  // A refined aggregate, or one inside the argument of another, gets -1 and so falls through to
  // the errors below. Since refined calls are excluded, the current token in the window branch
  // must be the '('.
  int32_t code = refined || p->agg_depth != 0 ? -1 : window_aggregate_code(w);
  if (code >= 0) {
    LevelGuard level(p);
    if (!level.ok()) return nullptr;
    parser_advance(p);  // (
    // 'count()' and 'count([...' have no value before the window part; 'count(x)' and the other
    // aggregates do.
    bool takes_value = !(token_text_is(w, "count") && (p->current.kind == LexTokenKind::close_paren ||
                                                       p->current.kind == LexTokenKind::open_bracket));
    // The depth is raised just for the argument and restored before the result is looked at, so a
    // failed call cannot leave it raised and block later window aggregates.
    ++p->agg_depth;
    ExprNode* call = parse_window_call(p, w, false, static_cast<uint16_t>(BuiltinFunction::win_agg), takes_value);
    --p->agg_depth;
    if (call) call->flags = static_cast<uint32_t>(code);
    return call;
  }
  if (aggregate) {
    parser_fail_at(p, ErrorCode::aggregate_outside_reduce, w, kAggregateInShow);
  } else {
    parser_fail_at(p, ErrorCode::unknown_function, w);
  }
  return nullptr;
}

}  // namespace

bool is_call_word(const LexToken& t) {
  if (t.kind != LexTokenKind::word) return false;
  // In the order completion offers them; the refused look-alikes are never offered.
  static const char* const kOffered[] = {"either",   "choose",   "join",      "prev",        "next",
                                         "now",      "today",    "yesterday", "is-none",     "is-empty",
                                         "is-value", "is-blank", "not-blank", "is-duplicate"};
  static const char* const kRefused[] = {"not-none", "not-empty", "not-value"};
  // For the word under the cursor the results of the two name tests are discarded: the calls serve
  // completion, and the answer is false so that the unfinished word is not parsed as a call.
  if (token_is_cursor_word(t)) {
    for (const char* w : kOffered) report_keyword(w);
    is_builtin_function_name(t);
    is_cast_name(t);
    return false;
  }
  // The refused look-alikes count as call words so that 'not-none(x)' gets the specific message
  // from parse_check_call instead of being read as a name.
  return token_in_list(t, kOffered, std::size(kOffered)) || token_in_list(t, kRefused, std::size(kRefused)) ||
         is_builtin_function_name(t) || is_cast_name(t);
}

// A soft word is a call only if call syntax follows; otherwise it may name a column, such as one
// called today. The words in kHard are taken as calls whatever follows them.
bool is_soft_call_word(const LexToken& t) {
  if (!is_call_word(t)) return false;
  static const char* const kHard[] = {"either", "choose", "join", "prev", "next", "is-duplicate"};
  for (const char* w : kHard) {
    if (token_text_is(t, w)) return false;
  }
  return true;
}

ExprNode* parse_word_primary(Parser* p) {
  if (parser_word_is(p, "true")) {
    parser_advance(p);
    return bool_literal(p, true);
  }
  if (parser_word_is(p, "false")) {
    parser_advance(p);
    return bool_literal(p, false);
  }
  if (parser_word_is(p, "none")) {
    parser_advance(p);
    return none_literal(p);
  }
  LexToken w = p->current;
  if (is_call_word(w)) {
    // A soft word with no call after it falls through to the column path below, with nothing
    // consumed yet.
    if (!is_soft_call_word(w) || call_follows(p, w)) return parse_call(p);
  }
  if (parser_word_is(p, "match")) return parse_match(p);
  if (parser_word_is(p, "cases")) return parse_cases(p);
  mark_expected(p, Expect::column_name);
  parser_advance(p);
  bool aggregate = is_aggregate_name(w);
  if (aggregate) mark_expected(p, Expect::slash);
  mark_expected(p, Expect::open_paren);
  bool refined = false;
  // 'sum / qty' with blanks divides a column named sum, while a '/' glued between sum and another
  // word starts a refinement.
  if (aggregate && p->current.kind == LexTokenKind::slash && glued(w, p->current)) {
    LexToken next = parser_peek(p);
    refined = next.kind == LexTokenKind::word && glued(p->current, next);
  }
  bool call = false;
  // A blank before '(' matters for ordinary words: 'qty(' is a call, and later an unknown
  // function, while 'qty (' leaves qty as a column. Aggregate names are calls either way, so 'sum
  // (x)' works.
  if (p->current.kind == LexTokenKind::open_paren) {
    call = glued(w, p->current) || aggregate || refined;
  } else {
    call = refined;
  }
  if (!call) return column_reference(p, w);
  return aggregate_primary(p, w, aggregate, refined);
}

// Builds one node with the subject in left, the pattern arms in arms and the else value in third.
// Once the subject is attached, freeing the node releases everything gathered so far.
ExprNode* parse_match(Parser* p) {
  LevelGuard level(p);
  if (!level.ok()) return nullptr;
  LexToken k = p->current;
  parser_advance(p);
  ExprNode* subject = parse_expression(p);
  if (!subject) return nullptr;
  if (!expect_token(p, LexTokenKind::open_bracket)) {
    free_expr_tree(subject);
    return nullptr;
  }
  ExprNode* node = new_expr_node(NodeKind::match);
  if (!node) {
    free_expr_tree(subject);
    parser_out_of_memory(p);
    return nullptr;
  }
  node->left = subject;
  for (;;) {
    skip_newlines(p);
    if (p->current.kind == LexTokenKind::close_bracket) break;
    // Else has to be the last entry: anything but ']' after its value is a syntax error. The
    // continue returns to the top of the loop, which then sees the ']' and ends.
    if (parser_word_is(p, "else")) {
      parser_advance(p);
      node->third = parse_expression(p);
      if (!node->third) break;
      skip_newlines(p);
      if (p->current.kind != LexTokenKind::close_bracket) {
        parser_syntax_error(p);
        break;
      }
      continue;
    }
    if (!parser_list_has_room(p, node->arms.count, p->current)) break;
    Value pattern;
    ErrorCode code = ErrorCode::none;
    // From here until match_node_add_arm succeeds the pattern belongs to this function, so each
    // failing step frees it by hand. Afterwards the node owns both pattern and value.
    if (!parse_pattern_literal(p, &pattern, &code)) break;
    skip_newlines(p);
    if (!parser_word_is(p, "then")) {
      free_values(1, &pattern);
      parser_fail(p, ErrorCode::missing_then);
      break;
    }
    parser_advance(p);
    ExprNode* value = parse_expression(p);
    if (!value) {
      free_values(1, &pattern);
      break;
    }
    if (!match_node_add_arm(node, pattern, value)) {
      free_values(1, &pattern);
      free_expr_tree(value);
      parser_out_of_memory(p);
      break;
    }
  }
  // The loop ends by break both at the ']' and on errors, so error_set is what tells them apart. A
  // new failure exit has to report an error first, or the token at hand would be skipped as if it
  // were the ']'.
  if (p->error_set) {
    free_expr_tree(node);
    return nullptr;
  }
  parser_advance(p);
  // The else is mandatory, and a block with nothing but an else is refused with the same error,
  // placed at the match word.
  if (node->arms.count == 0 || !node->third) {
    free_expr_tree(node);
    parser_fail_at(p, ErrorCode::missing_else, k);
    return nullptr;
  }
  return node;
}

// The arms of a cases block while it is read: a few in place, more in a block
// of their own, so that each level of a deep nest of cases keeps a small frame.
class CaseArms {
 public:
  CaseArms() = default;
  // Copying is ruled out because pairs_ may point into the object's own inline_ array, and a
  // copied heap block would be freed twice.
  CaseArms(const CaseArms&) = delete;
  CaseArms& operator=(const CaseArms&) = delete;
  // Frees the pair block but not the trees it points to. Those stay the business of parse_cases,
  // which either links them into nodes or frees them.
  ~CaseArms() {
    if (pairs_ != inline_) ast_free(pairs_);
  }

  // On false nothing has changed and the caller still owns both trees. Capacity doubles from 4
  // pairs, so the 64 arms that parse_cases allows take four growths: 8, 16, 32 and 64.
  bool add(ExprNode* condition, ExprNode* value) {
    if (count_ == capacity_) {
      const uint32_t grown = capacity_ * 2;
      auto* block = static_cast<ExprNode**>(ast_alloc(uint64_t{grown} * 2 * sizeof(ExprNode*)));
      if (block == nullptr) return false;
      std::memcpy(block, pairs_, uint64_t{count_} * 2 * sizeof(ExprNode*));
      if (pairs_ != inline_) ast_free(pairs_);
      pairs_ = block;
      capacity_ = grown;
    }
    // Pairs lie flat: arm i has its condition at 2 * i and its value right after it.
    pairs_[2 * count_] = condition;
    pairs_[2 * count_ + 1] = value;
    ++count_;
    return true;
  }
  uint32_t count() const { return count_; }
  ExprNode* condition(uint32_t i) const { return pairs_[2 * i]; }
  ExprNode* value(uint32_t i) const { return pairs_[2 * i + 1]; }

 private:
  static constexpr uint32_t kInline = 4;
  ExprNode* inline_[2 * kInline] = {};
  ExprNode** pairs_ = inline_;
  uint32_t capacity_ = kInline;
  uint32_t count_ = 0;
};

// Reads all arms first and then folds them into nested either nodes, so no node of its own kind is
// left in the tree. Parsing an arm at the level its either will have makes the depth limit count
// the tree that is built, not the flat text.
ExprNode* parse_cases(Parser* p) {
  LexToken k = p->current;
  CaseArms arms;
  uint32_t levels = 0;
  ExprNode* otherwise = nullptr;
  bool ok = false;
  // Counts only levels that were really entered, so the single loop after parsing can leave
  // exactly that many, whichever way the reading ended. Three arms mean three levels.
  auto enter = [&]() {
    if (!parser_enter_level(p)) return false;
    ++levels;
    return true;
  };
  if (enter()) {
    parser_advance(p);
    if (expect_token(p, LexTokenKind::open_bracket)) {
      for (;;) {
        skip_newlines(p);
        if (p->current.kind == LexTokenKind::close_bracket) {
          ok = true;
          break;
        }
        if (parser_word_is(p, "else")) {
          parser_advance(p);
          otherwise = parse_expression(p);
          if (!otherwise) break;
          skip_newlines(p);
          // As in match, else must close the block; after it the loop may see only the ']'.
          if (p->current.kind != LexTokenKind::close_bracket) {
            parser_syntax_error(p);
            break;
          }
          continue;
        }
        if (arms.count() == kMaxCasesArms) {
          parser_fail(p, ErrorCode::malformed_input);
          break;
        }
        // Each later arm nests one either deeper.
        if (arms.count() > 0 && !enter()) break;
        ExprNode* condition = parse_expression(p);
        if (!condition) break;
        skip_newlines(p);
        if (!parser_word_is(p, "then")) {
          free_expr_tree(condition);
          parser_fail(p, ErrorCode::missing_then);
          break;
        }
        parser_advance(p);
        ExprNode* value = parse_expression(p);
        if (!value) {
          free_expr_tree(condition);
          break;
        }
        if (!arms.add(condition, value)) {
          free_expr_tree(condition);
          free_expr_tree(value);
          parser_fail_at(p, ErrorCode::out_of_memory, k);
          break;
        }
      }
    }
  }
  for (uint32_t i = 0; i < levels; ++i) parser_leave_level(p);
  if (ok) {
    parser_advance(p);
    // Checked after the ']' is consumed. Clearing ok sends the case through the shared cleanup
    // below, where an else value without arms is freed too.
    if (arms.count() == 0 || !otherwise) {
      parser_fail_at(p, ErrorCode::missing_else, k);
      ok = false;
    }
  }
  if (!ok) {
    for (uint32_t i = 0; i < arms.count(); ++i) {
      free_expr_tree(arms.condition(i));
      free_expr_tree(arms.value(i));
    }
    free_expr_tree(otherwise);
    return nullptr;
  }
  ExprNode* result = otherwise;
  // Folds from the last arm to the first so that earlier arms end up outside and are tested first.
  // Two arms give either(c0, v0, either(c1, v1, otherwise)). The test i-- > 0 lets the unsigned
  // index run down to 0 without wrapping.
  for (uint32_t i = arms.count(); i-- > 0;) {
    ExprNode* node = new_either_node(arms.condition(i), arms.value(i), result);
    if (!node) {
      // Arms above i are already owned by result, so only arms 0 to i are freed one by one.
      // Including a later arm here would free it twice.
      for (uint32_t j = 0; j <= i; ++j) {
        free_expr_tree(arms.condition(j));
        free_expr_tree(arms.value(j));
      }
      free_expr_tree(result);
      parser_fail_at(p, ErrorCode::out_of_memory, k);
      return nullptr;
    }
    result = node;
  }
  return result;
}

// Starts after the '['. The mode kept in flags is 0 for the plain form, 1 for /true and 2 for
// /positive. The refinement token is read only when refined is set.
ExprNode* parse_choose(Parser* p, const LexToken& word, bool refined, const LexToken& refinement) {
  uint32_t mode = 0;
  if (refined) {
    if (token_word_is(refinement, "true")) {
      mode = 1;
    } else if (token_word_is(refinement, "positive")) {
      mode = 2;
    } else if (token_text_is(refinement, "not-none") || token_text_is(refinement, "non-none")) {
      parser_fail_at(p, ErrorCode::unknown_refinement, refinement, kChooseNotNone);
      return nullptr;
    } else {
      parser_fail_at(p, ErrorCode::unknown_refinement, refinement, kChooseUnknown);
      return nullptr;
    }
  }
  ExprNode* node = new_expr_node(NodeKind::choose);
  if (!node) {
    parser_out_of_memory(p);
    return nullptr;
  }
  node->flags = mode;
  skip_newlines(p);
  if (p->current.kind == LexTokenKind::close_bracket) {
    free_expr_tree(node);
    parser_fail(p, ErrorCode::empty_required_block);
    return nullptr;
  }
  while (p->current.kind != LexTokenKind::close_bracket) {
    if (!parser_list_has_room(p, node->args.count, p->current)) {
      free_expr_tree(node);
      return nullptr;
    }
    ExprNode* arg = parse_expression(p);
    if (!arg) {
      free_expr_tree(node);
      return nullptr;
    }
    // An argument that could not be added is not part of the node, so it is freed separately.
    if (!choose_node_add_arg(node, arg)) {
      free_expr_tree(arg);
      free_expr_tree(node);
      parser_fail_at(p, ErrorCode::out_of_memory, word);
      return nullptr;
    }
    skip_newlines(p);
  }
  parser_advance(p);
  return node;
}

// Takes over the tree: on failure it is freed here, so callers must not free it again. A text
// literal is passed through as it is; everything else gets a cast to text on top.
ExprNode* make_text_item(Parser* p, ExprNode* tree) {
  if (tree->kind == NodeKind::literal && tree->value.kind == ValueKind::text) return tree;
  ExprNode* cast = new_expr_node(NodeKind::cast);
  if (!cast) {
    free_expr_tree(tree);
    parser_out_of_memory(p);
    return nullptr;
  }
  cast->left = tree;
  cast->cast_kind = static_cast<uint8_t>(ValueKind::text);
  return cast;
}

ExprNode* parse_join(Parser* p, const LexToken& word, bool refined) {
  if (refined) {
    parser_fail_at(p, ErrorCode::duplicate_refinement, word);
    return nullptr;
  }
  skip_newlines(p);
  if (p->current.kind == LexTokenKind::close_bracket) {
    parser_fail(p, ErrorCode::empty_required_block);
    return nullptr;
  }
  // The chain of concat nodes grows in a loop and not by recursion, so its height is tracked by
  // hand. Each item counts one more for its cast, even when a text literal needs none, which can
  // only overestimate.
  HeightMark mark = height_begin(p);
  ExprNode* result = parse_expression(p);
  uint32_t height = height_end(p, mark) + 1;  // the cast over it
  if (!result || !(result = make_text_item(p, result))) return nullptr;
  skip_newlines(p);
  while (p->current.kind != LexTokenKind::close_bracket) {
    // Another item makes the tree at least one higher, so a chain that is already too tall is
    // refused before the item is parsed.
    if (!parser_raise_height(p, height + 1)) {
      free_expr_tree(result);
      return nullptr;
    }
    mark = height_begin(p);
    ExprNode* item = parse_expression(p);
    uint32_t h = height_end(p, mark) + 1;
    if (!item || !(item = make_text_item(p, item))) {
      free_expr_tree(result);
      return nullptr;
    }
    // The earlier chain is the left child and the new item the right one. If three items each
    // count 2 with their cast, the height goes 2, then 1 + max(2, 2) = 3, then 1 + max(3, 2) = 4.
    height = 1 + std::max(height, h);
    ExprNode* node = new_expr_node(NodeKind::concat);
    // The children are linked only after both checks pass. Until then node, result and item are
    // separate trees, so freeing all three here frees nothing twice.
    if (!node || !parser_raise_height(p, height)) {
      free_expr_tree(node);
      free_expr_tree(result);
      free_expr_tree(item);
      // Either check may have failed; if no error is set yet, it was the allocation.
      if (!p->error_set) parser_out_of_memory(p);
      return nullptr;
    }
    node->left = result;
    node->right = item;
    result = node;
    skip_newlines(p);
  }
  parser_advance(p);
  return result;
}

// A comma means one argument too many and is reported at the function word as an arity error. Any
// other token is a plain syntax error where it stands.
bool expect_call_close(Parser* p, const LexToken& word) {
  mark_expected(p, Expect::close_paren);
  if (p->current.kind == LexTokenKind::comma) {
    parser_fail_at(p, ErrorCode::arity_mismatch, word);
    return false;
  }
  if (p->current.kind == LexTokenKind::close_paren) {
    parser_advance(p);
    return true;
  }
  parser_syntax_error(p);
  return false;
}

// Reads 'either(condition, then: a, else: b)' with the labels required and in that order. The
// parts stay in an array until the node takes them, so one cleanup serves each failure.
ExprNode* parse_either(Parser* p, const LexToken& word, bool refined) {
  if (refined) {
    parser_fail_at(p, ErrorCode::duplicate_refinement, word);
    return nullptr;
  }
  ExprNode* parts[3] = {nullptr, nullptr, nullptr};
  static const char* const kNames[2] = {"then", "else"};
  bool ok = (parts[0] = parse_expression(p)) != nullptr;
  for (int i = 0; ok && i < 2; ++i) {
    // A ')' that comes early means a part is missing, so 'either(a, then: 1)' is an arity error
    // and not a syntax error.
    if (p->current.kind == LexTokenKind::close_paren) {
      parser_fail_at(p, ErrorCode::arity_mismatch, word);
      ok = false;
    } else if (p->current.kind != LexTokenKind::comma) {
      parser_syntax_error(p);
      ok = false;
    } else {
      parser_advance(p);
      if (!parser_word_is(p, kNames[i])) {
        parser_syntax_error(p);
        ok = false;
      } else {
        parser_advance(p);
        ok = expect_token(p, LexTokenKind::colon) && (parts[i + 1] = parse_expression(p)) != nullptr;
      }
    }
  }
  if (ok) ok = expect_call_close(p, word);
  ExprNode* node = ok ? new_either_node(parts[0], parts[1], parts[2]) : nullptr;
  if (!node) {
    for (ExprNode* part : parts) free_expr_tree(part);
    // If ok is still true the parts were all read and the allocation failed; otherwise the error
    // was reported where it happened and must not be reported again.
    if (ok) parser_fail_at(p, ErrorCode::out_of_memory, word);
  }
  return node;
}

// Accepts an empty argument list only. The clock node carries which in its flags as the sole mark
// of the value asked for.
ExprNode* parse_runtime_value_call(Parser* p, const LexToken& word, bool refined, uint32_t which) {
  if (refined) {
    parser_fail_at(p, ErrorCode::duplicate_refinement, word);
    return nullptr;
  }
  mark_expected(p, Expect::close_paren);
  if (p->current.kind != LexTokenKind::close_paren) {
    parser_syntax_error(p);
    return nullptr;
  }
  parser_advance(p);
  ExprNode* node = new_expr_node(NodeKind::clock);
  if (!node) {
    parser_fail_at(p, ErrorCode::out_of_memory, word);
    return nullptr;
  }
  node->flags = which;
  return node;
}

ExprNode* parse_check_call(Parser* p, const LexToken& word, bool refined) {
  // The look-alikes are refused before the refinement and the argument are examined, so the advice
  // on what to write instead appears whatever follows the word.
  if (token_text_is(word, "not-value")) {
    parser_fail_at(p, ErrorCode::unknown_function, word, kNotValue);
    return nullptr;
  }
  if (token_text_is(word, "not-none")) {
    parser_fail_at(p, ErrorCode::unknown_function, word, kNotNone);
    return nullptr;
  }
  if (token_text_is(word, "not-empty")) {
    parser_fail_at(p, ErrorCode::unknown_function, word, kNotEmpty);
    return nullptr;
  }
  if (refined) {
    parser_fail_at(p, ErrorCode::duplicate_refinement, word);
    return nullptr;
  }
  ExprNode* arg = parse_expression(p);
  if (!arg) return nullptr;
  if (p->current.kind == LexTokenKind::comma) {
    free_expr_tree(arg);
    parser_fail_at(p, ErrorCode::arity_mismatch, word);
    return nullptr;
  }
  mark_expected(p, Expect::close_paren);
  if (p->current.kind != LexTokenKind::close_paren) {
    free_expr_tree(arg);
    parser_syntax_error(p);
    return nullptr;
  }
  parser_advance(p);
  // is_none is the fallback for any word not compared below, so a new check word needs its own
  // branch or it would quietly behave as is-none.
  NodeKind kind = NodeKind::is_none;
  if (token_text_is(word, "is-empty")) {
    kind = NodeKind::is_empty;
  } else if (token_text_is(word, "is-value")) {
    kind = NodeKind::is_value;
  } else if (token_text_is(word, "is-blank")) {
    kind = NodeKind::is_blank;
  } else if (token_text_is(word, "not-blank")) {
    kind = NodeKind::not_blank;
  }
  ExprNode* node = new_expr_node(kind);
  if (!node) {
    free_expr_tree(arg);
    parser_fail_at(p, ErrorCode::out_of_memory, word);
    return nullptr;
  }
  node->left = arg;
  return node;
}

// Lengths are compared first, so std::equal does not read past a span that has no closing zero
// byte. The list must match the refused words in is_call_word; a word of another length needs a
// new branch.
bool is_negated_check_word(const char* text, size_t length) {
  if (!text) return false;
  if (length == 8) return std::equal(text, text + 8, "not-none");
  if (length == 9) return std::equal(text, text + 9, "not-value") || std::equal(text, text + 9, "not-empty");
  return false;
}

}  // namespace zeq
