// Query sources, the verb loop and sub-queries.
#include <cstring>
#include <iterator>

#include "core/expr_builders.h"
#include "core/text_fold.h"
#include "lang/parse/parser.h"
#include "lang/parse/statement.h"

namespace zeq {

// Builds the tree of a query from its source outwards: a table scan or diff stands at the bottom,
// and a verb puts its stages over the pipeline read so far. parse_verbs runs the loop for a
// statement and parse_subquery_pipeline the one inside an expression; both send a verb through
// guarded_verb, which keeps the count and the height, to parse_verb, which picks the handler. The
// pipeline is passed on by ownership, so a step that fails frees it and returns null. p->last_show
// carries one fact from a reduce block to a pivot right after it.
const char* const kReservedWords[kReservedWordCount] = {
    "from",   "where",  "sort",   "take",    "show",  "follow", "with",   "attach", "append",       "reduce",
    "group",  "pivot",  "change", "delete",  "into",  "insert", "import", "having", "skip",         "macro",
    "and",    "or",     "not",    "true",    "false", "none",   "else",   "then",   "match",        "cases",
    "either", "choose", "join",   "between", "in",    "prev",   "next",   "this",   "is-duplicate", "mask",
};

namespace {

// The literal is split after \xA7 because a hex escape takes in every hex digit that follows:
// joined, the 6 would become part of the escape. The same holds for the two messages below.
const char kChangeFirst[] =
    "change stands first: write \"change T [...] where [...]\" (reference \xC2\xA7"
    "6.2)";
const char kIntoFirst[] =
    "into stands first: write \"into X from T ...\" (reference \xC2\xA7"
    "6.4)";
const char kDeleteFirst[] =
    "delete stands first: write \"delete T where [...]\" (reference \xC2\xA7"
    "6.3)";

bool is_grouped_reduce(const ExprNode* node) {
  return node && node->kind == NodeKind::reduce && node->group_keys.count > 0;
}

// A pivot may follow a grouped reduce, also behind the show that its block
// put over computed entries (the parser's last show node).
bool pivot_may_follow(const ExprNode* pipeline, const ExprNode* last_show) {
  if (is_grouped_reduce(pipeline)) return true;
  // A show of the same shape is not enough: it must be the very node that wrap_computed_entries
  // recorded.
  return pipeline && pipeline == last_show && pipeline->kind == NodeKind::show && is_grouped_reduce(pipeline->input);
}

// How many stages a verb put over the previous root (a verb that rebuilds the
// stages above the previous root is counted at the most).
uint32_t stages_added(const ExprNode* root, const ExprNode* previous) {
  // Without the limit, a root that no longer has `previous` below it would be walked down to the
  // scan. A show over a reduce over `previous` gives 2; a root equal to `previous` gives 0 and is
  // counted as 1.
  constexpr uint32_t kMost = 4;
  uint32_t k = 0;
  for (const ExprNode* n = root; n && n != previous && k < kMost; n = n->input) ++k;
  return k == 0 ? 1 : k;
}

void free_and_fail(Parser* p, ExprNode* pipeline, ErrorCode code, const char* message = nullptr) {
  free_expr_tree(pipeline);
  parser_fail_message(p, code, message);
}

}  // namespace

bool is_reserved_word_text(const char* text, size_t length) {
  // Also keeps text[0] below from being read for an empty word. The longest reserved word,
  // is-duplicate, has 12 characters, so the upper bound loses none.
  if (!text || length < 1 || length > 16) return false;
  // Every word and name of a statement comes through here: the words are
  // sorted by their first letter once.
  struct ByLetter {
    uint8_t first[27] = {};  // words of letter c: order[first[c] .. first[c + 1])
    uint8_t order[kReservedWordCount] = {};
    // Indexed by the word's place in kReservedWords, not by its place in `order`.
    uint8_t length[kReservedWordCount] = {};
  };
  static const ByLetter index = [] {
    ByLetter b;
    uint8_t n = 0;
    for (int c = 0; c < 26; ++c) {
      b.first[c] = n;
      for (uint8_t i = 0; i < kReservedWordCount; ++i) {
        // A word is found only if it starts with a lower-case letter in the table. For s, `order`
        // receives 2, 4 and 18 (sort, show, skip), so "SHOW" is compared with these three at most.
        if (kReservedWords[i][0] == 'a' + c) b.order[n++] = i;
      }
    }
    // Closes the range of z, which the lookup reads as first[c + 1] with c = 25.
    b.first[26] = n;
    for (size_t i = 0; i < kReservedWordCount; ++i) b.length[i] = static_cast<uint8_t>(std::strlen(kReservedWords[i]));
    return b;
  }();
  const char first = ascii_lower(text[0]);
  if (first < 'a' || first > 'z') return false;
  const int c = first - 'a';
  for (uint8_t k = index.first[c]; k < index.first[c + 1]; ++k) {
    const uint8_t i = index.order[k];
    if (index.length[i] == length && ascii_fold_equal(kReservedWords[i], length, text, length)) return true;
  }
  return false;
}

bool is_reserved_word(const LexToken& t) {
  // A negative length must be stopped here, since the cast below would turn it into a huge size.
  if (t.kind != LexTokenKind::word || t.length < 0) return false;
  return is_reserved_word_text(t.text, static_cast<size_t>(t.length));
}

ExprNode* new_table_scan(Parser* p, const LexToken& name) {
  size_t length = name.length > 0 ? static_cast<size_t>(name.length) : 0;
  // An overlong name is an error when it was written as a word, while a system name is cut to
  // kMaxNameLength further down.
  if (name.kind != LexTokenKind::system && length > kMaxNameLength) {
    parser_fail_at(p, ErrorCode::invalid_identifier, name);
    return nullptr;
  }
  if (length > kMaxNameLength) length = kMaxNameLength;
  ExprNode* scan = new_expr_node(NodeKind::scan);
  if (!scan) {
    parser_fail_at(p, ErrorCode::out_of_memory, name);
    return nullptr;
  }
  set_node_name(scan, name.text, length);
  scan->by_name = 1;
  return scan;
}

ExprNode* parse_table_source(Parser* p) {
  mark_expected(p, Expect::table_name);
  // A copy, because parser_advance replaces p->current before the scan is built from the name.
  LexToken t = p->current;
  if (t.kind == LexTokenKind::system) {
    parser_advance(p);
    return new_table_scan(p, t);
  }
  if (t.kind == LexTokenKind::word) {
    if (!token_is_cursor_word(t) && is_reserved_word(t)) {
      parser_fail_message(p, ErrorCode::invalid_identifier, kReservedWordMessage);
      return nullptr;
    }
    parser_advance(p);
    return new_table_scan(p, t);
  }
  parser_fail(p, ErrorCode::malformed_input);
  return nullptr;
}

bool is_mutation_word(const LexToken& t) {
  if (t.kind != LexTokenKind::word || token_is_cursor_word(t)) return false;
  return token_text_is(t, "delete") || token_text_is(t, "change") || token_text_is(t, "into");
}

bool is_verb_word(const LexToken& t) {
  if (t.kind != LexTokenKind::word) return false;
  static const char* const kOffered[] = {"where", "sort",   "take",   "show",   "follow",
                                         "with",  "attach", "reduce", "append", "group"};
  // Accepted as verbs but not offered for completion. parse_verb has no branch for change, delete
  // and into, so in a sub-query they end as unknown_verb; parse_verbs catches them earlier on the
  // same line to give a message of their own.
  static const char* const kQuiet[] = {"pivot", "change", "delete", "into"};
  // The answer is false even if the word spells a verb: the offered verbs are reported as a side
  // effect, and the caller then stops with its own error.
  if (token_is_cursor_word(t)) {
    for (const char* w : kOffered) report_keyword(w);
    return false;
  }
  return token_in_list(t, kOffered, std::size(kOffered)) || token_in_list(t, kQuiet, std::size(kQuiet));
}

ExprNode* parse_verb(Parser* p, ExprNode* pipeline) {
  const LexToken& t = p->current;
  // The last show node counts only for a pivot right after its reduce block.
  ExprNode* last_show = p->last_show;
  // Cleared before the dispatch, so any verb between the reduce block and a pivot makes the
  // recorded show void.
  p->last_show = nullptr;
  if (token_word_is(t, "where")) return parse_where_verb(p, pipeline);
  if (token_word_is(t, "sort")) return parse_sort_verb(p, pipeline);
  if (token_word_is(t, "take")) return parse_take_verb(p, pipeline);
  if (token_word_is(t, "show")) return parse_show_verb(p, pipeline);
  if (token_word_is(t, "follow")) return parse_follow_verb(p, pipeline);
  if (token_word_is(t, "with")) return parse_with_verb(p, pipeline);
  if (token_word_is(t, "attach")) return parse_attach_verb(p, pipeline);
  if (token_word_is(t, "append")) return parse_append_verb(p, pipeline);
  if (token_word_is(t, "reduce")) return parse_reduce_verb(p, pipeline);
  if (token_word_is(t, "group")) return parse_group(p, pipeline);
  if (token_word_is_quiet(t, "pivot", pivot_may_follow(pipeline, last_show))) {
    p->last_show = last_show;
    return parse_pivot(p, pipeline);
  }
  free_and_fail(p, pipeline, ErrorCode::unknown_verb);
  return nullptr;
}

namespace {

// One verb with the depth guard: the verb's stages stand over the pipeline.
ExprNode* guarded_verb(Parser* p, ExprNode* pipeline, uint32_t* verbs, uint32_t* height) {
  // Both limits are tested before the verb is read, so a pipeline that is too long or too high
  // stops before it goes deeper.
  if (++*verbs > kMaxPipelineVerbs || !parser_raise_height(p, *height + 1)) {
    free_and_fail(p, pipeline, ErrorCode::too_large, kDepthMessage);
    return nullptr;
  }
  HeightMark mark = height_begin(p);
  ExprNode* previous = pipeline;
  ExprNode* root = parse_verb(p, pipeline);
  // Closes the mark before the null test, so that a failed verb leaves no mark open. `h` is the
  // height of what the verb read itself, such as a sub-query in its condition.
  uint32_t h = height_end(p, mark);
  if (!root) return nullptr;
  // The new stages stand over the higher of the two branches: a pipeline of height 3 and an
  // argument of height 5 with one added stage give 6.
  uint32_t below = *height > h ? *height : h;
  *height = below + stages_added(root, previous);
  if (!parser_raise_height(p, *height)) {
    free_expr_tree(root);
    return nullptr;
  }
  return root;
}

}  // namespace

ExprNode* parse_verbs(Parser* p, ExprNode* pipeline, uint32_t source_height) {
  uint32_t verbs = 0;
  uint32_t height = source_height;
  for (;;) {
    const LexToken& t = p->current;
    if (t.kind == LexTokenKind::newline) {
      skip_newlines(p);
      const LexToken& n = p->current;
      // After a line break such a word begins the next statement and ends this one; on the same
      // line it is the statement_same_line error below.
      if (n.kind == LexTokenKind::end || n.kind == LexTokenKind::separator || is_statement_start_word(n)) {
        return pipeline;
      }
    } else if (t.kind == LexTokenKind::end || t.kind == LexTokenKind::separator) {
      return pipeline;
    } else if (is_mutation_word(t)) {
      // Tested ahead of the other words, since is_verb_word would let these three through to the
      // general unknown_verb error.
      const char* message = token_text_is(t, "change") ? kChangeFirst
                            : token_text_is(t, "into") ? kIntoFirst
                                                       : kDeleteFirst;
      free_and_fail(p, pipeline, ErrorCode::mutation_at_end, message);
      return nullptr;
    } else if (is_statement_start_word(t)) {
      free_and_fail(p, pipeline, ErrorCode::statement_same_line);
      return nullptr;
    } else if (!is_verb_word(t)) {
      free_and_fail(p, pipeline, ErrorCode::malformed_input);
      return nullptr;
    }
    // Matters after a line break, where is_verb_word was not asked: a word goes on and may fail as
    // unknown_verb, anything else is malformed.
    if (p->current.kind != LexTokenKind::word) {
      free_and_fail(p, pipeline, ErrorCode::malformed_input);
      return nullptr;
    }
    pipeline = guarded_verb(p, pipeline, &verbs, &height);
    if (!pipeline) return nullptr;
  }
}

ExprNode* parse_verbs(Parser* p, ExprNode* source) { return parse_verbs(p, source, 0); }

namespace {

ExprNode* parse_subquery_pipeline(Parser* p) {
  LevelGuard level(p);
  if (!level.ok()) return nullptr;
  skip_newlines(p);
  if (p->current.kind == LexTokenKind::end || p->current.kind == LexTokenKind::separator) return nullptr;
  HeightMark mark = height_begin(p);
  ExprNode* pipeline = nullptr;
  if (parser_word_is(p, "diff")) {
    pipeline = parse_diff_source(p);
  } else if (parser_word_is(p, "from")) {
    parser_advance(p);
    pipeline = parse_table_source(p);
  } else {
    parser_fail(p, ErrorCode::malformed_input);
    height_end(p, mark);
    return nullptr;
  }
  // A diff source holds queries of its own, so the pipeline starts at the height measured here and
  // not at 0.
  uint32_t height = height_end(p, mark);
  if (!pipeline) return nullptr;
  uint32_t verbs = 0;
  for (;;) {
    const LexToken& t = p->current;
    // The closing bracket ends the sub-query but stays the current token for whoever opened it.
    if (t.kind == LexTokenKind::end || t.kind == LexTokenKind::separator || t.kind == LexTokenKind::close_bracket) {
      return pipeline;
    }
    if (t.kind == LexTokenKind::newline) {
      skip_newlines(p);
      const LexToken& n = p->current;
      if (n.kind == LexTokenKind::end || n.kind == LexTokenKind::separator || n.kind == LexTokenKind::close_bracket ||
          is_statement_start_word(n)) {
        return pipeline;
      }
      if (n.kind != LexTokenKind::word) {
        free_and_fail(p, pipeline, ErrorCode::malformed_input);
        return nullptr;
      }
    } else if (!is_verb_word(t)) {
      free_and_fail(p, pipeline, ErrorCode::malformed_input);
      return nullptr;
    }
    pipeline = guarded_verb(p, pipeline, &verbs, &height);
    if (!pipeline) return nullptr;
  }
}

}  // namespace

ExprNode* parse_subquery(Parser* p) {
  // A sub-query is a statement of its own inside an expression: aggregates
  // in it belong to it, not to the reduce entry (or aggregate) around it.
  AggCollector* collector = p->agg_collector;
  int32_t agg_depth = p->agg_depth;
  p->agg_collector = nullptr;
  // With the depth at 0 an aggregate is allowed again, even where the sub-query stands in the
  // argument of another aggregate.
  p->agg_depth = 0;
  ExprNode* pipeline = parse_subquery_pipeline(p);
  // Put back on success and failure alike; this is why the parsing sits in a function of its own
  // with many exits, and this one has a single exit.
  p->agg_collector = collector;
  p->agg_depth = agg_depth;
  return pipeline;
}

}  // namespace zeq
