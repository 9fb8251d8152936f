// group [keys] reduce [...] and group/ranges [keys start: a end: b gap: g]
// reduce [...]: the key block is read here, the reduce block by parse_reduce,
// and the keys then join the reduce node, so that the pair is one stage.
#include <cstring>

#include "core/ast_alloc.h"
#include "core/expr_builders.h"
#include "core/text_fold.h"
#include "lang/parse/parser.h"
#include "lang/parse/refinements.h"
#include "lang/parse/query_verbs.h"
#include "lang/parse/reduce.h"

namespace zeq {

namespace {

// Parses group and group/ranges with the reduce that must follow, and returns them as one stage.
// The key block is read into a GroupBlock, parse_reduce consumes the input and builds the node,
// and the keys are then moved into that node. For ranges, start: and end: become two further keys
// and gap: goes into the node itself. Each move clears the old pointer or count, because the
// shared failure path frees whatever the block still holds.
const char kOptionTwice[] = "group/ranges: an option is given twice - start:, end: and gap: once each";
const char kGapLiteral[] = "gap: takes a number or an interval - gap: 1, gap: 5d, gap: 30m";
const char kTakeColumn[] = "start: and end: take a column - start: start_date end: end_date";
const char kNeedStart[] = "group/ranges needs start: - group/ranges [client_id start: start_date end: end_date]";
const char kThirtyKeys[] = "group/ranges takes at most 30 keys besides start: and end:";

// Keys without a name take no part in the search for duplicates.
bool key_has_name(const ExprNode* key) {
  return key && (key->kind == NodeKind::column_name || key->kind == NodeKind::named) && key->name_length > 0;
}

// Builds names such as start_date_start and start_date_end, cut at kMaxNameLength. The buffer has
// 8 bytes beyond kNameBytes for the suffix, so a longer suffix would need a larger buffer. On null
// the child still belongs to the caller.
ExprNode* named_range_key(const ExprNode* column, ExprNode* child, const char* suffix) {
  char name[kNameBytes + 8];
  size_t length = column->name_length;
  std::memcpy(name, column->name, length);
  size_t suffix_length = std::strlen(suffix);
  std::memcpy(name + length, suffix, suffix_length);
  length += suffix_length;
  return new_named_expr_node(child, name, length < kMaxNameLength ? length : kMaxNameLength);
}

// Accepts "column" or "table.column" and refuses a call such as lower(name). Most errors point at
// the option word, which the caller passes in for that purpose.
ExprNode* parse_range_column(Parser* p, const LexToken& option) {
  mark_expected(p, Expect::word);
  if (p->current.kind != LexTokenKind::word) {
    parser_fail_at(p, ErrorCode::malformed_input, option, kTakeColumn);
    return nullptr;
  }
  LexToken a = p->current;
  parser_advance(p);
  mark_expected(p, Expect::open_paren);
  if (p->current.kind == LexTokenKind::open_paren) {
    parser_fail_at(p, ErrorCode::malformed_input, option, kTakeColumn);
    return nullptr;
  }
  if (p->current.kind != LexTokenKind::dot) return make_column_ref(p, a);
  LexToken b;
  if (!read_dotted_column(p, &b)) return nullptr;
  if (p->current.kind == LexTokenKind::open_paren) {
    parser_fail(p, ErrorCode::malformed_input);
    return nullptr;
  }
  return make_qualified_column_ref(p, a, b);
}

// One key of the block; the current token is its first word.
ExprNode* parse_group_key(Parser* p) {
  // Copied because the token after it decides the form: exact(...), a dotted column, "name:
  // expression" or a plain column.
  LexToken w = p->current;
  parser_advance(p);
  if (token_text_is(w, "exact")) mark_expected(p, Expect::open_paren);
  if (token_text_is(w, "exact") && p->current.kind == LexTokenKind::open_paren) {
    char name[kNameBytes] = {};
    ExprNode* call = parse_exact_key(p, w, name);
    if (!call) return nullptr;
    ExprNode* key = new_named_expr_node(call, name);
    if (!key) {
      // A failed new_named_expr_node does not take its child, so the child is freed here.
      free_expr_tree(call);
      parser_fail_at(p, ErrorCode::out_of_memory, w);
    }
    return key;
  }
  if (p->current.kind == LexTokenKind::dot) {
    LexToken column;
    if (!read_dotted_column(p, &column)) return nullptr;
    return make_qualified_column_ref(p, w, column);
  }
  if (p->current.kind == LexTokenKind::colon) {
    parser_advance(p);
    if (w.length > static_cast<int32_t>(kMaxNameLength)) {
      parser_fail_at(p, ErrorCode::invalid_identifier, w);
      return nullptr;
    }
    // Keys have no separator, so the expression runs as far as the grammar allows: in [x: a + 1 b]
    // it stops before b, which becomes the next key.
    ExprNode* expression = parse_expression(p);
    if (!expression) return nullptr;
    ExprNode* key = new_named_expr_node(expression, w.text, static_cast<size_t>(w.length));
    if (!key) {
      free_expr_tree(expression);
      parser_fail_at(p, ErrorCode::out_of_memory, w);
    }
    return key;
  }
  return make_column_ref(p, w);
}

// Owns the first count keys and the range options. It must start zeroed, since a failure may free
// it before anything was read.
struct GroupBlock {
  ExprNode* keys[kMaxGroupKeys];
  uint32_t count;
  RangeOptions ranges;
};

// Leaves the block empty, so freeing it again finds nothing. Keys that have already moved to the
// reduce node are null by then.
void free_group_block(GroupBlock* b) {
  for (uint32_t i = 0; i < b->count; ++i) free_expr_tree(b->keys[i]);
  b->count = 0;
  free_range_options(&b->ranges);
}

// The keys up to and past the ']'; `ranges` selects the options.
bool parse_group_block(Parser* p, bool ranges, GroupBlock* b) {
  static const char* const kOptions[] = {"start", "end", "gap"};
  for (;;) {
    skip_newlines(p);
    mark_expected(p, Expect::close_bracket);
    mark_expected(p, Expect::word);
    if (p->current.kind == LexTokenKind::close_bracket) break;
    if (p->current.kind != LexTokenKind::word) {
      parser_fail(p, ErrorCode::malformed_input);
      return false;
    }
    const LexToken& w = p->current;
    if (token_is_cursor_word(w)) {
      if (ranges) {
        for (const char* option : kOptions) report_keyword(option);
      }
      report_keyword("exact");
    } else if (ranges && token_in_list(w, kOptions, 3) && parser_peek(p).kind == LexTokenKind::colon) {
      if (!parse_range_option(p, &b->ranges)) return false;
      continue;
    }
    if (b->count == kMaxGroupKeys) {
      parser_fail(p, ErrorCode::malformed_input);
      return false;
    }
    ExprNode* key = parse_group_key(p);
    if (!key) return false;
    b->keys[b->count++] = key;
  }
  parser_advance(p);
  return true;
}

// Compares each key with the keys before it and with the reduce entries, ignoring ASCII case, so
// Region and region clash. It needs the names in rp and so can run only after parse_reduce.
bool has_duplicate_key_name(ExprNode* const* keys, uint32_t count, const ReduceParse* rp) {
  for (uint32_t i = 0; i < count; ++i) {
    const ExprNode* k = keys[i];
    if (!key_has_name(k)) continue;
    for (uint32_t j = 0; j < i; ++j) {
      const ExprNode* e = keys[j];
      if (key_has_name(e) && ascii_fold_equal(k->name, k->name_length, e->name, e->name_length)) return true;
    }
    for (uint16_t j = 0; j < rp->count; ++j) {
      if (ascii_fold_equal(k->name, k->name_length, rp->names[j], rp->name_lengths[j])) return true;
    }
  }
  return false;
}

}  // namespace

// Accepts null, and resets the fields so that a second call does not free the same trees.
void free_range_options(RangeOptions* o) {
  if (!o) return;
  free_expr_tree(o->start);
  free_expr_tree(o->end);
  free_expr_tree(o->gap);
  *o = RangeOptions{};
}

// Called on one of the three option words with a colon known to follow; a word other than start or
// end is taken as gap, so the caller's check matters.
bool parse_range_option(Parser* p, RangeOptions* o) {
  LexToken option = p->current;
  ExprNode** slot = token_text_is(option, "start") ? &o->start : token_text_is(option, "end") ? &o->end : &o->gap;
  if (*slot) {
    parser_fail_at(p, ErrorCode::malformed_input, option, kOptionTwice);
    return false;
  }
  // Steps over the word and then over the colon that the caller saw by peeking.
  parser_advance(p);
  parser_advance(p);
  if (slot != &o->gap) {
    *slot = parse_range_column(p, option);
    return *slot != nullptr;
  }
  ExprNode* gap = parse_expression(p);
  if (!gap) return false;
  if (gap->kind != NodeKind::literal) {
    free_expr_tree(gap);
    parser_fail_at(p, ErrorCode::malformed_input, option, kGapLiteral);
    return false;
  }
  *slot = gap;
  return true;
}

// Turns the options into two keys. With end: given, both columns move as they are; without it the
// start column serves twice, the second time as a copy, under the suffixes _start and _end. It
// returns false without start: or when memory runs out, and o then still owns what it held.
bool make_range_keys(RangeOptions* o, ExprNode** first, ExprNode** second) {
  *first = *second = nullptr;
  if (!o->start) return false;
  if (o->end) {
    *first = o->start;
    *second = o->end;
    o->start = o->end = nullptr;
    return true;
  }
  ExprNode* copy = clone_expr_tree(o->start);
  // start_key now points at o->start while o still owns it; that double hold is undone in one of
  // the two exits below.
  ExprNode* start_key = named_range_key(o->start, o->start, "_start");
  ExprNode* end_key = copy ? named_range_key(o->start, copy, "_end") : nullptr;
  if (!start_key || !end_key) {
    if (start_key) {
      // Detaches the column first, or freeing the key would free a tree that o still owns.
      start_key->left = nullptr;
      free_expr_tree(start_key);
    }
    // A finished end_key owns the copy; otherwise the copy has to be freed by itself.
    if (end_key) {
      free_expr_tree(end_key);
    } else {
      free_expr_tree(copy);
    }
    return false;
  }
  o->start = nullptr;
  *first = start_key;
  *second = end_key;
  return true;
}

// Takes over input: it ends up inside the result or is freed on failure.
ExprNode* parse_group(Parser* p, ExprNode* input) {
  LexToken group = p->current;
  parser_advance(p);
  static constexpr RefinementWord kWords[] = {{"ranges", 1}};
  uint8_t refined = 0;
  if (parse_refinement(p, RefinementRules{kWords}, &refined) == RefinementRead::failed) {
    free_expr_tree(input);
    return nullptr;
  }
  const bool ranges = refined == 1;
  mark_expected(p, Expect::open_bracket);
  if (p->current.kind != LexTokenKind::open_bracket) {
    parser_syntax_error(p);
    free_expr_tree(input);
    return nullptr;
  }
  parser_advance(p);
  GroupBlock block{};
  ReduceParse* rp = nullptr;
  ExprNode* reduce = nullptr;
  // ErrorCode::none means that the error was already reported. Once reduce exists it contains
  // input, so only one of the two is freed.
  auto fail = [&](ErrorCode code, const char* message) -> ExprNode* {
    if (code != ErrorCode::none) parser_fail_at(p, code, group, message);
    free_group_block(&block);
    if (rp) {
      free_reduce_parse(rp);
      ast_free(rp);
    }
    free_expr_tree(reduce ? reduce : input);
    return nullptr;
  };
  if (!parse_group_block(p, ranges, &block)) return fail(ErrorCode::none, nullptr);
  // group/ranges may have no written key, because start: alone yields two.
  if (!ranges && block.count == 0) return fail(ErrorCode::empty_required_block, nullptr);
  if (ranges) {
    if (!block.ranges.start) return fail(ErrorCode::empty_required_block, kNeedStart);
    // Must precede make_range_keys, which writes the two slots after the written keys.
    if (block.count > kMaxRangeWrittenKeys) return fail(ErrorCode::malformed_input, kThirtyKeys);
    if (!make_range_keys(&block.ranges, &block.keys[block.count], &block.keys[block.count + 1])) {
      return fail(ErrorCode::out_of_memory, nullptr);
    }
    block.count += 2;
  }
  skip_newlines(p);
  if (!parser_word_is(p, "reduce")) return fail(ErrorCode::group_without_reduce, nullptr);
  LexToken reduce_word = p->current;
  rp = static_cast<ReduceParse*>(ast_alloc(sizeof(ReduceParse)));
  if (!rp) return fail(ErrorCode::out_of_memory, nullptr);
  // Zeroed so that free_reduce_parse finds no entries if parsing stops early.
  std::memset(static_cast<void*>(rp), 0, sizeof(ReduceParse));
  reduce = parse_reduce(p, input, rp);
  if (!reduce) {
    input = nullptr;  // freed by parse_reduce
    return fail(ErrorCode::none, nullptr);
  }
  if (ranges) {
    reduce->flags |= 1;
    // Null when no gap: was written. The option is cleared next because the node now owns the
    // literal.
    reduce->third = block.ranges.gap;
    block.ranges.gap = nullptr;
  }
  if (has_duplicate_key_name(block.keys, block.count, rp)) return fail(ErrorCode::column_exists, nullptr);
  uint32_t added = 0;
  while (added < block.count && reduce_node_add_group_key(reduce, block.keys[added])) ++added;
  if (added < block.count) {
    // The first added keys belong to the reduce node already; nulling them keeps the cleanup from
    // freeing them twice.
    for (uint32_t i = 0; i < added; ++i) block.keys[i] = nullptr;
    return fail(ErrorCode::out_of_memory, nullptr);
  }
  // The node owns the keys now, so the block forgets them.
  block.count = 0;
  // Reads rp, whose memory can therefore be released only afterwards; a null result is passed on
  // to the caller.
  ExprNode* result = wrap_computed_entries(p, reduce, rp, reduce_word);
  ast_free(rp);
  return result;
}

}  // namespace zeq
