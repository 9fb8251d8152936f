// The rules by which the formatter reads a statement's run of tokens: word
// sets, spacing, block kinds, items, and the blocks that must open. Pure
// functions of the token table; word tests compare bytes exactly.
#include <cstring>

#include "lang/tools/format.h"

namespace zeq {

namespace {

using K = LexTokenKind;

// Indices outside the table, kNone included, answer false. The rules below rely on this when they
// probe neighbours such as `p - 1` or `i + 1` without a check of their own.
bool kind_is(const TokenTable& t, int64_t i, K k) {
  return i >= 0 && static_cast<uint32_t>(i) < t.count && t.tokens[i].kind == static_cast<uint8_t>(k);
}

// The test is a range over the numeric values of LexTokenKind, both ends included, so reordering
// that enum changes which tokens count as values.
bool is_literal(const TokenTable& t, int64_t i) {
  return i >= 0 && static_cast<uint32_t>(i) < t.count && t.tokens[i].kind >= 11 && t.tokens[i].kind <= 20;
}

bool is_word(const TokenTable& t, int64_t i) { return kind_is(t, i, K::word); }

bool word_starts(const TokenTable& t, int64_t i, const char* prefix) {
  if (!is_word(t, i)) return false;
  size_t n = std::strlen(prefix);
  const ListedToken& k = t.tokens[i];
  return k.end - k.start >= n && std::memcmp(t.text + k.start, prefix, n) == 0;
}

// Unlike the tests above, this needs a valid index; call it after is_word has answered true.
uint32_t word_length(const TokenTable& t, int64_t i) { return t.tokens[i].end - t.tokens[i].start; }

bool is_newline(const TokenTable& t, uint32_t i) { return t.tokens[i].kind == static_cast<uint8_t>(K::newline); }

// Finds the first token after i that is not a newline, looking no further than `end`. A comment
// counts as a token; kNone means that nothing but newlines was left.
int64_t next_token_before(const TokenTable& t, uint32_t i, uint32_t end) {
  for (uint32_t j = i + 1; j < end; ++j) {
    if (!is_newline(t, j)) return j;
  }
  return kNone;
}

// The nearest group still open at `open`, at or after the statement start.
int64_t enclosing_group(const TokenTable& t, uint32_t open, uint32_t statement_start) {
  // The walk goes backwards and jumps from each matched closer to before its opener, so an opener
  // it lands on is still open. For the last bracket of `x [a (b) [` it passes over `(b)` and
  // answers the bracket before `a`.
  int64_t i = static_cast<int64_t>(open) - 1;
  while (i >= static_cast<int64_t>(statement_start)) {
    const ListedToken& k = t.tokens[i];
    if ((k.kind == static_cast<uint8_t>(K::close_bracket) || k.kind == static_cast<uint8_t>(K::close_paren)) &&
        t.partner[i] != kNoPartner) {
      i = static_cast<int64_t>(t.partner[i]) - 1;
      continue;
    }
    if (is_group_open(k)) return i;
    --i;
  }
  return kNone;
}

}  // namespace

bool token_is(const TokenTable& t, int64_t i, const char* word) {
  if (!is_word(t, i)) return false;
  size_t n = std::strlen(word);
  // Lengths are compared first, so `sort` does not match a longer word that begins with it.
  return word_length(t, i) == n && std::memcmp(t.text + t.tokens[i].start, word, n) == 0;
}

bool is_keyword_word(const TokenTable& t, int64_t i) {
  if (!is_word(t, i)) return false;
  ListedToken& k = t.tokens[i];
  // The decision is stored in the token, so it is made once, although the table is const here. The
  // following token is handed along because the role may depend on it.
  if (k.role == kRoleDeferred) {
    const ListedToken* next = static_cast<uint32_t>(i) + 1 < t.count ? &t.tokens[i + 1] : nullptr;
    bool failed = false;
    k.role = resolve_deferred_role(t.text, k, next, &failed);
    if (failed) {
      t.role_failed = true;
      // After a failure the word counts as no keyword and is not asked about again. Callers get a
      // usable answer, and role_failed carries the error to the end of the call.
      k.role = 1;
    }
  }
  return k.role == 2;
}

// Words are matched by spelling alone, whatever their role. A connective neither ends nor starts a
// value, which keeps `a and b` together as one item.
bool is_connective(const TokenTable& t, int64_t i) {
  static const char* const kWords[] = {"or",     "in",   "and",    "then", "between", "else",
                                       "within", "near", "inside", "link", "computed"};
  for (const char* w : kWords) {
    if (token_is(t, i, w)) return true;
  }
  return false;
}

bool is_negated_keyword(const TokenTable& t, int64_t i) {
  if (!is_keyword_word(t, i)) return false;
  uint32_t n = word_length(t, i);
  // The length tests exclude the bare prefixes: `is-` has 3 characters and `not-` has 4, so
  // something must follow the hyphen.
  return (n > 3 && word_starts(t, i, "is-")) || (n != 4 && word_starts(t, i, "not-"));
}

bool is_sort_direction(const TokenTable& t, int64_t i) { return token_is(t, i, "asc") || token_is(t, i, "desc"); }

// `skip` is the index of a statement's own first token, which must not cut the statement from
// itself.
bool is_verb_start(const TokenTable& t, uint32_t i, uint32_t skip) {
  if (i == skip || !is_word(t, i)) return false;
  static const char* const kVerbs[] = {"sort",   "take",   "where",  "show",  "follow", "with",
                                       "attach", "append", "reduce", "group", "pivot"};
  for (const char* v : kVerbs) {
    if (token_is(t, i, v)) return true;
  }
  // In `preview from t` the word `from` stays with `preview`, so no cut falls between them.
  if (token_is(t, i, "from") || token_is(t, i, "diff")) return !(i > 0 && token_is(t, i - 1, "preview"));
  return false;
}

// Answers 2 or 0 only; layout_statement_json raises a 0 to 1 itself when a block must open.
uint8_t statement_style(const TokenTable& t, uint32_t first, uint32_t end) {
  if ((token_is(t, first, "view") || token_is(t, first, "table")) && first + 2 < end &&
      kind_is(t, first + 1, K::slash) && (token_is(t, first + 2, "create") || token_is(t, first + 2, "extend"))) {
    return 2;
  }
  if (token_is(t, first, "insert")) {
    // The first bracket met decides, and later ones are not looked at. `insert t [[1 2] [3 4]]`
    // has two inner brackets and answers 2; `insert t [[1 2]]` has one and answers 0.
    for (uint32_t i = first; i < end; ++i) {
      if (!kind_is(t, i, K::open_bracket)) continue;
      uint32_t close = t.partner[i];
      if (close == kNoPartner) return 0;
      int64_t inner = next_token_before(t, i, close);
      if (!kind_is(t, inner, K::open_bracket)) return 0;
      uint32_t groups = 0;
      for (uint32_t j = static_cast<uint32_t>(inner); j < close;) {
        // Jumping over each group counts only the direct children, so brackets nested within a row
        // do not add to the number of rows.
        if (is_group_open(t.tokens[j]) && t.partner[j] != kNoPartner) {
          if (kind_is(t, j, K::open_bracket)) ++groups;
          j = t.partner[j] + 1;
        } else {
          ++j;
        }
      }
      return groups > 1 ? 2 : 0;
    }
  }
  return 0;
}

bool tokens_touch(const TokenTable& t, uint32_t a, uint32_t b) { return t.tokens[a].end == t.tokens[b].start; }

// Touching the word on the left is what tells the two uses of a slash apart: in `a/b` it is a
// refinement, in `a / b` it is not. Spacing therefore carries meaning, and needs_space has to
// preserve it.
bool is_refinement_slash(const TokenTable& t, uint32_t i) {
  return i > 0 && is_word(t, i - 1) && tokens_touch(t, i - 1, i);
}

// The search is not bounded by the statement and can reach into the one before; callers that care
// compare the answer with the statement start.
int64_t previous_token(const TokenTable& t, uint32_t i) {
  for (int64_t j = static_cast<int64_t>(i) - 1; j >= 0; --j) {
    if (!is_newline(t, static_cast<uint32_t>(j))) return j;
  }
  return kNone;
}

// A minus is unary at the very start or after a token that does not end a value, such as an open
// paren, a connective or another operator.
bool is_unary_minus(const TokenTable& t, uint32_t i) {
  int64_t p = previous_token(t, i);
  if (p == kNone) return true;
  return !ends_value(t, p);
}

bool needs_space(const TokenTable& t, uint32_t left, uint32_t right) {
  const uint8_t r = t.tokens[right].kind;
  const uint8_t l = t.tokens[left].kind;
  auto is = [](uint8_t k, K want) { return k == static_cast<uint8_t>(want); };
  // The tests run in order and the first match wins. Closers, dots, colons and commas are settled
  // by the right token alone, before the left one is considered.
  if (is(r, K::close_bracket) || is(r, K::close_paren) || is(r, K::dot) || is(r, K::colon) || is(r, K::comma)) {
    return false;
  }
  if (is(l, K::open_bracket) || is(l, K::open_paren) || is(l, K::dot)) return false;
  // A space is left out only where the slash already touched the word. Adding one would turn a
  // refinement into an operator, and dropping one would do the reverse.
  if (is(r, K::slash)) return !(is(l, K::word) && tokens_touch(t, left, right));
  if (is(r, K::open_paren)) return !is(l, K::word);
  // `a - -1` keeps its form: the first minus follows a value and gets a space after it, the second
  // follows an operator and does not.
  if (is(l, K::minus)) return !is_unary_minus(t, left);
  if (is(l, K::slash)) return !is_refinement_slash(t, left);
  return true;
}

// Words count as value ends unless they are connectives or `not`. is_unary_minus and the plain
// items of starts_item both rest on this answer.
bool ends_value(const TokenTable& t, int64_t i) {
  if (is_literal(t, i) || kind_is(t, i, K::close_bracket) || kind_is(t, i, K::close_paren)) return true;
  return is_word(t, i) && !is_connective(t, i) && !token_is(t, i, "not");
}

bool starts_value(const TokenTable& t, uint32_t i, int64_t previous, uint32_t end) {
  if (is_literal(t, i)) return true;
  if (is_word(t, i)) {
    if (is_connective(t, i) || is_sort_direction(t, i) || is_negated_keyword(t, i)) return false;
    // `not in` continues the expression before it, whereas any other `not` opens a new value.
    if (token_is(t, i, "not")) return !token_is(t, next_token_before(t, i, end), "in");
    return true;
  }
  // A bracket after a keyword belongs to that keyword, and a paren after a word belongs to that
  // word, so neither starts a value of its own.
  if (kind_is(t, i, K::open_bracket)) return !is_keyword_word(t, previous);
  if (kind_is(t, i, K::open_paren)) return !is_word(t, previous);
  return false;
}

// The tests go from the most specific sign to the weakest: the bracket itself, its first word, the
// word before it, the statement's first word, then a leading `name:`. Reordering them changes the
// kind of blocks that match several.
BlockKind block_kind(const TokenTable& t, uint32_t open, uint32_t statement_start) {
  if (kind_is(t, open, K::open_paren)) return BlockKind::paren;
  // An unmatched bracket is taken to run to the end of the table.
  uint32_t close = t.partner[open] == kNoPartner ? t.count : t.partner[open];
  int64_t inner = next_token_before(t, open, close);
  if (token_is(t, inner, "from") || token_is(t, inner, "diff")) return BlockKind::subquery;
  int64_t p = previous_token(t, open);
  // previous_token may have crossed into an earlier statement, whose last word must not decide the
  // kind of this block.
  if (p != kNone && p >= static_cast<int64_t>(statement_start)) {
    if (token_is(t, p, "index")) return BlockKind::index_marks;
    if (token_is(t, p, "sort") || token_is(t, p, "defrag")) return BlockKind::sort_keys;
  }
  int64_t enclosing = enclosing_group(t, open, statement_start);
  if (token_is(t, statement_start, "table") && enclosing == kNone) return BlockKind::table_definition;
  if (token_is(t, statement_start, "index") && enclosing == kNone) return BlockKind::index_marks;
  // Both the outermost bracket and the brackets directly inside it qualify, so in `insert t [[a:
  // 1] [a: 2]]` the list and its rows are all insert_rows. One level deeper the later tests
  // decide.
  if (token_is(t, statement_start, "insert") &&
      (enclosing == kNone || enclosing_group(t, static_cast<uint32_t>(enclosing), statement_start) == kNone)) {
    return BlockKind::insert_rows;
  }
  if (token_is(t, statement_start, "change") && enclosing == kNone && p != kNone &&
      p >= static_cast<int64_t>(statement_start)) {
    if (!is_keyword_word(t, p)) return BlockKind::insert_rows;
  }
  if (inner == kNone) return BlockKind::plain;
  if (is_word(t, inner) && kind_is(t, inner + 1, K::colon) && static_cast<uint32_t>(inner + 1) < close) {
    return is_keyword_word(t, inner) ? BlockKind::keyword_options : BlockKind::plain;
  }
  return BlockKind::plain;
}

// A key is a word, a word with parens, or a bracket. When a colon follows the key, an item starts.
bool starts_index_item(const TokenTable& t, uint32_t current, uint32_t open, uint32_t close) {
  uint32_t key_end;
  if (is_word(t, current)) {
    key_end = current;
    if (current + 1 < close && kind_is(t, current + 1, K::open_paren) && t.partner[current + 1] != kNoPartner) {
      key_end = t.partner[current + 1];
    }
  } else if (kind_is(t, current, K::open_bracket) && t.partner[current] != kNoPartner) {
    key_end = t.partner[current];
  } else {
    return false;
  }
  if (key_end + 1 < close && kind_is(t, key_end + 1, K::colon)) return true;
  // Without a colon right after the key, the whole block decides. In `[a b c]` there is none, so
  // each word is an item; in `[a: x b: y]` the `x` is part of the item begun by `a`.
  for (uint32_t j = open + 1; j < close; ++j) {
    if (kind_is(t, j, K::colon)) return false;
  }
  return true;
}

bool starts_item(const TokenTable& t, BlockKind kind, int64_t previous, uint32_t current, uint32_t close,
                 uint32_t open) {
  const bool next_is_colon = current + 1 < close && kind_is(t, current + 1, K::colon);
  switch (kind) {
    case BlockKind::paren:
    case BlockKind::subquery: return false;
    // In `[a b + c d]` the items are `a`, `b + c` and `d`: the operator neither starts nor ends a
    // value, so it holds its neighbours together.
    case BlockKind::plain: return ends_value(t, previous) && starts_value(t, current, previous, close);
    // A direction closes its key: `[a desc b asc]` splits into `a desc` and `b asc`, while keys
    // without a direction stay in one item with what follows.
    case BlockKind::sort_keys: return is_sort_direction(t, previous);
    case BlockKind::insert_rows:
      return (kind_is(t, current, K::open_bracket) && kind_is(t, previous, K::close_bracket)) ||
             (is_word(t, current) && next_is_colon);
    case BlockKind::keyword_options: return is_word(t, current) && next_is_colon;
    case BlockKind::table_definition: {
      if (!is_word(t, current) || current + 1 >= close) return false;
      if (next_is_colon) return true;
      // Besides `name:`, an entry can begin with one of the listed keywords, provided that its
      // bracket follows at once.
      if (!is_keyword_word(t, current) || !kind_is(t, current + 1, K::open_bracket)) return false;
      return token_is(t, current, "unique") || token_is(t, current, "color") || token_is(t, current, "defrag") ||
             token_is(t, current, "index") || token_is(t, current, "no-stats");
    }
    case BlockKind::index_marks: return starts_index_item(t, current, open, close);
  }
  return false;
}

bool is_show_block(const TokenTable& t, uint32_t open) {
  int64_t p = previous_token(t, open);
  if (token_is(t, p, "show")) return true;
  // Accepts `show/word [` as well as `show [`.
  return is_word(t, p) && p >= 2 && kind_is(t, p - 1, K::slash) && token_is(t, p - 2, "show");
}

bool is_condition_block(const TokenTable& t, uint32_t open) {
  int64_t p = previous_token(t, open);
  if (token_is(t, p, "where")) return true;
  if (!is_word(t, p)) return false;
  // Steps back over a dotted name to its first part, so `with/x a.b [` is recognised as well as
  // `with/x a [`.
  int64_t n = p;
  while (n >= 2 && kind_is(t, n - 1, K::dot) && is_word(t, n - 2)) n -= 2;
  return n >= 3 && is_word(t, n - 1) && kind_is(t, n - 2, K::slash) && token_is(t, n - 3, "with");
}

bool is_after_reduce(const TokenTable& t, uint32_t open) { return token_is(t, previous_token(t, open), "reduce"); }

void track_block(const TokenTable& t, uint32_t statement_start, OpenBlock* stack, uint32_t* depth, uint32_t i) {
  const ListedToken& k = t.tokens[i];
  if (is_group_open(k)) {
    // Blocks deeper than kMaxOpenBlocks are counted but not stored, so that closers still balance.
    // A reader must check the depth against the limit before indexing the stack.
    if (*depth < kMaxOpenBlocks) {
      bool opens = false;
      if (kind_is(t, i, K::open_bracket) &&
          (is_condition_block(t, i) || is_show_block(t, i) || is_after_reduce(t, i))) {
        opens = block_must_open(t, i, statement_start, true);
      }
      stack[*depth] = OpenBlock{i, block_kind(t, i, statement_start), opens};
    }
    ++*depth;
  } else if ((k.kind == static_cast<uint8_t>(K::close_bracket) || k.kind == static_cast<uint8_t>(K::close_paren)) &&
             *depth > 0) {
    --*depth;
  }
}

int64_t count_block_items(const TokenTable& t, uint32_t open, uint32_t close, uint32_t statement_start) {
  int64_t n = 0;
  bool clean = for_each_item(t, open, close, block_kind(t, open, statement_start), [&](uint32_t, uint32_t) { ++n; });
  return clean ? n : -1;
}

// True for `name: value` items whose value has a space at its top level: `total: a + b` qualifies,
// `total: f(x)` does not. A space before a bracket is ignored, and the inside of groups is not
// examined.
bool is_spaced_pair(const TokenTable& t, uint32_t start, uint32_t end) {
  if (!is_word(t, start) || start + 1 >= end || !kind_is(t, start + 1, K::colon)) return false;
  int64_t previous = kNone;
  for (uint32_t i = start + 2; i < end;) {
    const ListedToken& k = t.tokens[i];
    if (k.kind == static_cast<uint8_t>(K::newline) || k.kind == static_cast<uint8_t>(K::comment)) {
      ++i;
      continue;
    }
    if (previous != kNone && !kind_is(t, i, K::open_bracket) && needs_space(t, static_cast<uint32_t>(previous), i)) {
      return true;
    }
    if (is_group_open(k) && t.partner[i] != kNoPartner && t.partner[i] < end) {
      previous = t.partner[i];
      i = t.partner[i] + 1;
    } else {
      previous = i;
      ++i;
    }
  }
  return false;
}

ItemStats block_item_stats(const TokenTable& t, uint32_t open, uint32_t close, uint32_t statement_start) {
  ItemStats s{0, 0, false};
  bool clean = for_each_item(t, open, close, block_kind(t, open, statement_start), [&](uint32_t a, uint32_t b) {
    ++s.items;
    // This is overwritten for every item, so after the walk it describes the last one. When a
    // comment stops the walk, the counts cover only the items before it.
    s.last_is_spaced_pair = is_spaced_pair(t, a, b);
    if (s.last_is_spaced_pair) ++s.spaced_pairs;
  });
  if (!clean) s.items = -1;
  return s;
}

bool is_packable(const TokenTable& t, uint32_t open, uint32_t close, uint32_t statement_start, int64_t items) {
  ItemStats s = block_item_stats(t, open, close, statement_start);
  if (s.items < 0 || s.spaced_pairs > 0) return false;
  // Below 6 items, names do not matter; from 6 on, a single `name:` item prevents packing.
  if (items < 6) return true;
  bool named = false;
  for_each_item(t, open, close, block_kind(t, open, statement_start), [&](uint32_t a, uint32_t b) {
    if (is_word(t, a) && a + 1 < b && kind_is(t, a + 1, K::colon)) named = true;
  });
  return !named;
}

bool block_must_open(const TokenTable& t, uint32_t open, uint32_t statement_start, bool allow) {
  if (!kind_is(t, open, K::open_bracket)) return false;
  uint32_t close = t.partner[open];
  if (close == kNoPartner) return false;
  bool show = is_show_block(t, open);
  if (show || is_after_reduce(t, open)) {
    ItemStats s = block_item_stats(t, open, close, statement_start);
    // One spaced pair is tolerated if it comes last and `allow` is set. `show [a b total: c + d]`
    // may then stay closed, but must open when `allow` is false. Without such pairs, a show block
    // opens from 21 items on, and a reduce block does not.
    if (s.spaced_pairs == 0 || (s.spaced_pairs == 1 && allow && s.last_is_spaced_pair)) {
      return show && s.items >= 21;
    }
    return true;
  }
  // A block with a comment counts as -1 and so is not forced open here.
  if (is_condition_block(t, open)) return count_block_items(t, open, close, statement_start) >= 2;
  return false;
}

// Looks at the outermost groups of the range only; a block nested in another group does not count.
bool any_block_must_open(const LayoutContext& c, uint32_t start, uint32_t end, bool allow) {
  const TokenTable& t = *c.tokens;
  for (uint32_t i = start; i < end;) {
    if (is_group_open(t.tokens[i]) && t.partner[i] != kNoPartner) {
      if (kind_is(t, i, K::open_bracket) && block_must_open(t, i, c.statement_start, allow)) return true;
      i = t.partner[i] + 1;
    } else {
      ++i;
    }
  }
  return false;
}

// Parens and empty brackets are stepped over, and brackets inside a group are not found.
int64_t first_block(const TokenTable& t, uint32_t start, uint32_t end) {
  for (uint32_t i = start; i < end;) {
    if (is_group_open(t.tokens[i]) && t.partner[i] != kNoPartner) {
      if (kind_is(t, i, K::open_bracket) && next_token_before(t, i, t.partner[i]) != kNone) return i;
      i = t.partner[i] + 1;
    } else {
      ++i;
    }
  }
  return kNone;
}

// To list all such blocks, call it again from behind the closer of the last answer. Groups of
// other kinds are jumped whole, so subqueries within them are not reported.
int64_t next_subquery_block(const TokenTable& t, uint32_t start, uint32_t end, uint32_t statement_start) {
  for (uint32_t i = start; i < end;) {
    if (is_group_open(t.tokens[i]) && t.partner[i] != kNoPartner) {
      if (kind_is(t, i, K::open_bracket) && next_token_before(t, i, t.partner[i]) != kNone &&
          block_kind(t, i, statement_start) == BlockKind::subquery) {
        return i;
      }
      i = t.partner[i] + 1;
    } else {
      ++i;
    }
  }
  return kNone;
}

}  // namespace zeq
