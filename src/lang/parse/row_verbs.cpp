// The row verbs where, sort, take (skip), follow and the with/... semi-joins;
// the condition block and the relation name that other verbs share. The show
// verb is in show_verb.cpp.
#include <algorithm>
#include <cstring>
#include <initializer_list>

#include "core/expr_builders.h"
#include "lang/parse/parser.h"
#include "lang/parse/refinements.h"

namespace zeq {

namespace {

const char kFollowMany[] =
    "'follow/many' does not exist — follow already returns every linked row: write 'follow <table>'";
const char kWithRefinement[] = "with takes one of any, none, any-back, none-back";
const char kWithNeedsRefinement[] =
    "with keeps the rows that have or lack a link and names which: with/any orders [] (also /none, /any-back, "
    "/none-back); a computed column is written in show: show [y: x + 1]";
const char kOneRefinement[] = "a verb takes one refinement, one word: with/any-back, not with/any/back";

// A verb parser owns input from its first line, so each failure has to free it along with whatever
// was built. No error is set here; the caller does that first.
ExprNode* fail_with(Parser*, ExprNode* input, ExprNode* built = nullptr) {
  free_expr_tree(input);
  free_expr_tree(built);
  return nullptr;
}

// Items of a condition block up to (not past) its ']', joined by and.
ExprNode* read_condition_items(Parser* p) {
  // A copy, because p->current moves on; the error for mixing and with or is placed at the first
  // item.
  LexToken first = p->current;
  bool any_or = false;
  HeightMark mark = height_begin(p);
  ExprNode* tree = parse_or_chain_noting_or(p, &any_or);
  uint32_t height = height_end(p, mark);
  if (!tree) return nullptr;
  for (;;) {
    skip_newlines(p);
    mark_expected(p, Expect::close_bracket);
    if (p->current.kind == LexTokenKind::close_bracket) return tree;
    // One more item puts another and node above the tree, so the height limit is tested before the
    // item is parsed and again below with the real height.
    if (!parser_raise_height(p, height + 1)) return fail_with(p, tree);
    bool used_or = false;
    mark = height_begin(p);
    ExprNode* item = parse_or_chain_noting_or(p, &used_or);
    uint32_t h = height_end(p, mark);
    if (!item) return fail_with(p, tree);
    // Items are joined by and, so an or is accepted only in a block of one item: [a or b] passes,
    // but a second item after it, or an or in a later item, is refused.
    if (used_or || any_or) {
      free_expr_tree(item);
      parser_fail_at(p, ErrorCode::mixed_and_or, first);
      return fail_with(p, tree);
    }
    // Each new node has the whole tree so far on its left. Items of height 1, 1 and 3 give 1 +
    // max(1, 1) = 2 and then 1 + max(2, 3) = 4.
    height = 1 + std::max(height, h);
    ExprNode* both = parser_raise_height(p, height) ? new_and_node(tree, item) : nullptr;
    if (!both) {
      free_expr_tree(item);
      // A refused height may have set its own error already, which must not be replaced by out of
      // memory.
      if (!p->error_set) parser_out_of_memory(p);
      return fail_with(p, tree);
    }
    tree = both;
  }
}

// An int token of at least one digit whose value, separators left out, fits 63 bits.
bool read_count(Parser* p, int64_t* out) {
  mark_expected(p, Expect::number);
  const LexToken& t = p->current;
  uint64_t value = 0;
  bool any = false;
  bool ok = t.kind == LexTokenKind::int_number;
  for (int32_t i = 0; ok && i < t.length; ++i) {
    char c = t.text[i];
    if (c == '_') continue;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tested before the multiplication. At value 922337203685477580 the digit 7 still fits and
    // gives INT64_MAX; the digit 8 lowers the limit by one and is refused.
    if (value > (static_cast<uint64_t>(INT64_MAX) - digit) / 10) ok = false;
    value = value * 10 + digit;
    any = true;
  }
  if (!ok || !any) {
    parser_fail(p, ErrorCode::malformed_input);
    return false;
  }
  *out = static_cast<int64_t>(value);
  parser_advance(p);
  return true;
}

// A token that token_is_cursor_word accepts may stand as a name even when it is a reserved word.
bool reserved_here(const LexToken& t) { return !token_is_cursor_word(t) && is_reserved_word(t); }

}  // namespace

ExprNode* parse_condition_block(Parser* p) {
  LevelGuard level(p);
  if (!level.ok()) return nullptr;
  if (!expect_token(p, LexTokenKind::open_bracket)) return nullptr;
  skip_newlines(p);
  if (p->current.kind == LexTokenKind::close_bracket) {
    parser_fail(p, ErrorCode::empty_predicate);
    return nullptr;
  }
  ExprNode* tree = read_condition_items(p);
  if (!tree) return nullptr;
  // read_condition_items returns with the closing bracket still current, so it is consumed here.
  parser_advance(p);
  return tree;
}

ExprNode* parse_where_verb(Parser* p, ExprNode* input) {
  parser_advance(p);
  mark_expected(p, Expect::open_bracket);
  ExprNode* condition = parse_condition_block(p);
  if (!condition) return fail_with(p, input);
  ExprNode* stage = new_expr_node(NodeKind::where);
  if (!stage) {
    parser_out_of_memory(p);
    return fail_with(p, input, condition);
  }
  // From here the stage owns both trees; up to this point each failure had to free them
  // separately.
  stage->input = input;
  stage->left = condition;
  return stage;
}

ExprNode* parse_sort_verb(Parser* p, ExprNode* input) {
  parser_advance(p);
  if (!expect_token(p, LexTokenKind::open_bracket)) return fail_with(p, input);
  SortKey keys[kMaxSortKeys] = {};
  uint32_t count = 0;
  // Frees the keys already stored and the input. A key whose direction word is missing is not in
  // the array yet and is freed on its own.
  auto fail = [&]() {
    for (uint32_t i = 0; i < count; ++i) free_expr_tree(keys[i].key);
    return fail_with(p, input);
  };
  for (;;) {
    skip_newlines(p);
    mark_expected(p, Expect::close_bracket);
    if (p->current.kind == LexTokenKind::close_bracket) break;
    // Comes after the closing bracket test, so a block of exactly kMaxSortKeys keys is accepted
    // and the next key is refused before it is parsed.
    if (count == kMaxSortKeys) {
      parser_fail(p, ErrorCode::malformed_input);
      return fail();
    }
    ExprNode* key = parse_expression(p);
    if (!key) return fail();
    skip_newlines(p);
    uint8_t descending = 0;
    // The direction word also ends the key, so keys need no other separator: [name asc age desc]
    // holds two.
    if (parser_word_is(p, "asc")) {
      descending = 0;
    } else if (parser_word_is(p, "desc")) {
      descending = 1;
    } else {
      free_expr_tree(key);
      parser_fail(p, ErrorCode::missing_sort_direction);
      return fail();
    }
    parser_advance(p);
    keys[count].key = key;
    keys[count].descending = descending;
    ++count;
  }
  parser_advance(p);
  if (count == 0) {
    parser_fail(p, ErrorCode::empty_required_block);
    return fail();
  }
  // On success the node has the keys and the input; on null both are still held here and fail
  // frees them.
  ExprNode* stage = new_sort_node(input, count, keys);
  if (!stage) {
    parser_out_of_memory(p);
    return fail();
  }
  return stage;
}

ExprNode* parse_take_verb(Parser* p, ExprNode* input) {
  parser_advance(p);
  int64_t count = 0, skip = 0;
  if (!read_count(p, &count)) return fail_with(p, input);
  // skip is optional and stays 0 when left out: take 10 skip 5 stores count 10 and skip 5.
  // read_count yields no negative value, so the casts below keep the number.
  if (parser_word_is(p, "skip")) {
    parser_advance(p);
    if (!read_count(p, &skip)) return fail_with(p, input);
  }
  ExprNode* stage = new_expr_node(NodeKind::take);
  if (!stage) {
    parser_out_of_memory(p);
    return fail_with(p, input);
  }
  stage->input = input;
  stage->count = static_cast<uint64_t>(count);
  stage->skip = static_cast<uint64_t>(skip);
  return stage;
}

bool parse_relation_name(Parser* p, char* qualifier, char* name) {
  // Both buffers are cleared first, so a name without a dot leaves the qualifier empty and no old
  // bytes follow a shorter name.
  std::memset(qualifier, 0, kQualifierBytes);
  std::memset(name, 0, kNameBytes);
  mark_expected(p, Expect::word);
  if (p->current.kind != LexTokenKind::word) {
    parser_fail(p, ErrorCode::malformed_input);
    return false;
  }
  LexToken w = p->current;
  if (reserved_here(w)) {
    parser_fail_message(p, ErrorCode::invalid_identifier, kReservedWordMessage);
    return false;
  }
  parser_advance(p);
  LexToken table{};
  LexToken last = w;
  if (p->current.kind == LexTokenKind::dot) {
    parser_advance(p);
    mark_expected(p, Expect::word);
    if (p->current.kind != LexTokenKind::word) {
      parser_fail(p, ErrorCode::malformed_input);
      return false;
    }
    if (reserved_here(p->current)) {
      parser_fail_message(p, ErrorCode::invalid_identifier, kReservedWordMessage);
      return false;
    }
    // The first word turns into the qualifier only when a dot and a second word follow: a.b gives
    // qualifier a and name b, while b alone is the name.
    table = w;
    last = p->current;
    parser_advance(p);
  }
  // These limits bound the two memcpy calls below. The error is placed at the first word even when
  // the second one is too long.
  if (table.length > static_cast<int32_t>(kMaxQualifierLength) || last.length > static_cast<int32_t>(kMaxNameLength)) {
    parser_fail_at(p, ErrorCode::invalid_identifier, w);
    return false;
  }
  if (table.length > 0) std::memcpy(qualifier, table.text, static_cast<size_t>(table.length));
  std::memcpy(name, last.text, static_cast<size_t>(last.length));
  return true;
}

ExprNode* parse_follow_verb(Parser* p, ExprNode* input) {
  parser_advance(p);
  // many is listed just to be refused with its own message, so its 0 is never stored. back stores
  // 1, and no refinement leaves 0.
  static constexpr RefinementWord kWords[] = {{"back", 1}, {"many", 0, ErrorCode::unknown_refinement, kFollowMany}};
  uint8_t back = 0;
  if (parse_refinement(p, RefinementRules{kWords, true, true}, &back) == RefinementRead::failed) {
    return fail_with(p, input);
  }
  const uint32_t flags = back;
  char qualifier[kQualifierBytes];
  char name[kNameBytes];
  if (!parse_relation_name(p, qualifier, name)) return fail_with(p, input);
  ExprNode* stage = new_expr_node(NodeKind::follow);
  if (!stage) {
    parser_out_of_memory(p);
    return fail_with(p, input);
  }
  stage->input = input;
  stage->flags = flags;
  set_node_name(stage, name);
  set_node_qualifier(stage, qualifier);
  return stage;
}

ExprNode* parse_with_verb(Parser* p, ExprNode* input) {
  LexToken with = p->current;
  parser_advance(p);
  // In these values 1 marks none and 2 marks the back direction, so none-back is 1 + 2 = 3.
  static constexpr RefinementWord kWords[] = {{"any", 0}, {"none", 1}, {"any-back", 2}, {"none-back", 3}};
  uint8_t mode = 0;
  const RefinementRead read = parse_refinement(p, RefinementRules{kWords, false, true, kWithRefinement, kOneRefinement},
                                               &mode);
  // parse_refinement sets no error when the slash is missing, since other verbs allow that. This
  // verb needs the word, so the error is raised here and placed at the verb, which was copied for
  // it.
  if (read == RefinementRead::absent) parser_fail_at(p, ErrorCode::missing_refinement, with, kWithNeedsRefinement);
  if (read != RefinementRead::read) return fail_with(p, input);
  char qualifier[kQualifierBytes];
  char name[kNameBytes];
  if (!parse_relation_name(p, qualifier, name)) return fail_with(p, input);
  mark_expected(p, Expect::open_bracket);
  if (!expect_token(p, LexTokenKind::open_bracket)) return fail_with(p, input);
  skip_newlines(p);
  ExprNode* condition = nullptr;
  mark_expected(p, Expect::close_bracket);
  // An empty block is valid here, unlike in parse_condition_block, and leaves condition null. That
  // is why this verb handles the brackets itself and shares just the item reader.
  if (p->current.kind != LexTokenKind::close_bracket) {
    LevelGuard level(p);
    if (!level.ok()) return fail_with(p, input);
    condition = read_condition_items(p);
    if (!condition) return fail_with(p, input);
  }
  if (!expect_token(p, LexTokenKind::close_bracket)) return fail_with(p, input, condition);
  ExprNode* stage = new_semi_join_node(input, name, condition, mode);
  if (!stage) {
    parser_out_of_memory(p);
    return fail_with(p, input, condition);
  }
  set_node_qualifier(stage, qualifier);
  return stage;
}

}  // namespace zeq
