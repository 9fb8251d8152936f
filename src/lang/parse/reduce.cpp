// The reduce block: entries, their names, quartiles and the show over the
// computed entries. The arithmetic grammar and the split of general computed
// entries are in reduce_split.cpp.
//
// Every entry is first tried in the arithmetic form from a saved parser
// state; when that trial does not fit, the state (error slot included) is put
// back and the entry is read again as a general expression. The working
// records of an entry live in one query-tree block rather than on the stack,
// since an aggregate's argument may hold a sub-query with a reduce of its own.
#include "lang/parse/reduce.h"

#include <cstring>

#include "core/ast_alloc.h"
#include "core/expr_builders.h"
#include "core/text_fold.h"
#include "lang/parse/aggregates.h"
#include "lang/parse/parser.h"

namespace zeq {

namespace {

// Reads a reduce block into one reduce node and, where an entry needs an expression computed
// afterwards, puts a show over it. parse_reduce_verb creates the zeroed ReduceParse that all
// entries of the block share, parse_reduce loops over the entries, and wrap_computed_entries
// builds the show from the names and expressions recorded. An entry is tried as quartiles, then as
// arithmetic over aggregates, then as a general expression whose aggregates are collected under
// hidden names. Trees move from steps or collector into the reduce node or the ReduceParse, and
// each hand-over is marked so that a failure frees them once.
const char kNeedAggregate[] =
    "a reduce entry must contain at least one aggregate (count/sum/min/max/avg/median/percentile/stddev/variance): "
    "write the call with its parentheses, as in reduce [n: count() total: sum(amount)]";
const char kNeedNameArith[] = "a computed reduce entry needs a name, e.g. \"d: sum(a) - sum(b)\"";
const char kNeedNameCall[] = "a computed reduce entry needs a name, e.g. \"a: round/to(avg(x), 2)\"";
const char kQuartilesLabel[] = "quartiles of an expression needs a label: q: quartiles(total * 2)";

// The names are put together by memcpy without a further check, so kNameBytes must hold a label of
// this length plus the longest suffix, the 7 characters of "_median".
constexpr int32_t kMaxQuartileLabel = 100;
constexpr uint16_t kQuartileNameRoom = kMaxReduceNames - 4;  // five names must fit

// The parser as it stood before a trial parse, and the completion cursor with it.
struct ParserSnapshot {
  Parser parser;
  CompletionCursor cursor;
};

void take_snapshot(const Parser* p, ParserSnapshot* s) {
  s->parser = *p;
  // The parser holds the cursor by pointer, so copying the parser alone would leave what the trial
  // did to the cursor in place.
  if (p->completion) s->cursor = *p->completion;
}

// Brings back the parser's fields but frees nothing: trees made since the snapshot must be
// released by the caller, as parse_reduce_entry does with the steps.
void restore_snapshot(Parser* p, const ParserSnapshot& s) {
  *p = s.parser;
  if (p->completion) *p->completion = s.cursor;
}

// One block serves all entries in turn and comes from ast_alloc without a constructor, so every
// part must be set before it is read: the snapshot by take_snapshot, the collector's count and
// base in read_general_entry.
struct EntryScratch {
  ParserSnapshot snapshot;
  AggStep steps[kMaxArithSteps];
  AggCollector collector;
};

// Does not check for room: callers make sure that count is below kMaxReduceNames. `computed` is
// owned by the record from here on, and null stands for an entry that the reduce node yields by
// itself.
void record_name(ReduceParse* rp, const char* name, size_t length, ExprNode* computed) {
  uint16_t i = rp->count++;
  set_name_field(rp->names[i], kNameBytes, &rp->name_lengths[i], name, length);
  rp->computed[i] = computed;
}

void free_collected(AggCollector* c, uint16_t from = 0) {
  for (uint16_t i = from; i < c->count; ++i) {
    // A consumed argument already belongs to an entry of the reduce node. Marking the rest
    // consumed makes a second pass harmless.
    if (!c->calls[i].consumed) free_expr_tree(c->calls[i].argument);
    c->calls[i].argument = nullptr;
    c->calls[i].consumed = true;
  }
}

// Needs at least one entry, which holds here because it is called right after a successful add.
AggEntry& last_entry(ExprNode* reduce) { return reduce->agg_entries.items[reduce->agg_entries.count - 1]; }

bool arith_entry_ends(LexTokenKind k) {
  // A word ends the entry because it starts the next one. With any other token left over, the
  // arithmetic form has read just the front of a longer expression, and the entry is read again as
  // a general one.
  return k == LexTokenKind::end || k == LexTokenKind::newline || k == LexTokenKind::word ||
         k == LexTokenKind::close_bracket || k == LexTokenKind::comma;
}

bool add_plain_entry(Parser* p, ExprNode* reduce, ReduceParse* rp, const AggStep& step, const LexToken* name,
                     const LexToken& at) {
  // On success the node owns the operand; on failure it is still ours to free.
  if (!reduce_node_add_entry(reduce, step.function, step.operand)) {
    free_expr_tree(step.operand);
    parser_fail_at(p, ErrorCode::out_of_memory, at);
    return false;
  }
  AggEntry& entry = last_entry(reduce);
  entry.options = step.options;
  // An entry without a name goes by its function's name, so two unnamed sums in a block clash in
  // has_duplicate_name.
  const char* text = name ? name->text : agg_func_name(step.function);
  size_t length = name ? static_cast<size_t>(name->length) : std::strlen(text);
  reduce_node_set_entry_name(reduce, text, length);
  record_name(rp, text, length, nullptr);
  return true;
}

bool finish_arith_entry(Parser* p, ExprNode* reduce, ReduceParse* rp, EntryScratch* s, uint32_t steps,
                        uint32_t aggregates, const LexToken* name, const LexToken& at) {
  mark_expected(p, Expect::close_bracket);
  // A lone aggregate call is the one form that may go without a name. `d: sum(a) - sum(b)` has
  // three steps (two calls and the minus) and takes the path below.
  if (steps == 1 && s->steps[0].op == 0) return add_plain_entry(p, reduce, rp, s->steps[0], name, at);
  // A missing aggregate is reported before a missing name: `1 + 2` gets kNeedAggregate, though it
  // lacks both. Past this test `name` is not null.
  const char* message = aggregates == 0 ? kNeedAggregate : name == nullptr ? kNeedNameArith : nullptr;
  if (message) {
    free_agg_steps(s->steps, steps);
    parser_fail_at(p, ErrorCode::malformed_input, at, message);
    return false;
  }
  if (!reduce_node_add_entries(reduce, steps, s->steps)) {
    free_agg_steps(s->steps, steps);
    parser_fail_at(p, ErrorCode::out_of_memory, at);
    return false;
  }
  reduce_node_set_entry_name(reduce, name->text, static_cast<size_t>(name->length));
  record_name(rp, name->text, static_cast<size_t>(name->length), nullptr);
  return true;
}

bool read_general_entry(Parser* p, ExprNode* reduce, ReduceParse* rp, EntryScratch* s, const LexToken* name,
                        const LexToken& at) {
  AggCollector* c = &s->collector;
  c->count = 0;
  // Numbers go on from the earlier entries of the block: after an entry with two aggregates the
  // base is 2, and the next one starts at %h2.
  c->base = static_cast<uint16_t>(rp->hidden_count);
  AggCollector* outer = p->agg_collector;
  p->agg_collector = c;
  ExprNode* expression = parse_expression(p);
  p->agg_collector = outer;
  // Counts every collected call, also those that extract_agg_arith takes over later, so no number
  // is given out twice.
  rp->hidden_count = static_cast<int16_t>(rp->hidden_count + c->count);
  const char* message = nullptr;
  if (expression && c->count == 0) {
    message = kNeedAggregate;
  } else if (expression && !name) {
    message = kNeedNameCall;
  }
  // The order matters: nothing is extracted once a message is set, and a failed extraction leaves
  // the expression to be freed here. `message` is null when the parse or the extraction failed, so
  // their stored error stands.
  if (!expression || message || !extract_agg_arith(p, &expression, reduce, rp, c, at)) {
    free_expr_tree(expression);
    free_collected(c);
    if (message) parser_fail_at(p, ErrorCode::malformed_input, at, message);
    return false;
  }
  for (uint16_t i = 0; i < c->count; ++i) {
    CollectedAggregate& call = c->calls[i];
    // Its argument went into the steps of a %c entry, so it needs no hidden entry.
    if (call.consumed) continue;
    if (!reduce_node_add_entry(reduce, call.function, call.argument)) {
      free_expr_tree(expression);
      // Starts at i, since the calls before it have been handed to the reduce node, which the
      // caller frees.
      free_collected(c, i);
      parser_fail_at(p, ErrorCode::out_of_memory, at);
      return false;
    }
    call.consumed = true;
    call.argument = nullptr;
    char hidden[16];
    // Must give the same number as the reference left in the expression: with base 2 the second
    // call is %h3. Base and i are 16-bit values, so the number has at most 6 digits and fits the
    // 16 bytes.
    format_hidden_name(hidden, 'h', uint32_t{c->base} + i);
    last_entry(reduce).options = call.options;
    reduce_node_set_entry_name(reduce, hidden);
  }
  record_name(rp, name->text, static_cast<size_t>(name->length), expression);
  rp->has_computed = true;
  return true;
}

bool parse_reduce_entry(Parser* p, ExprNode* reduce, ReduceParse* rp, EntryScratch* s, const LexToken& at) {
  int quartiles = parse_quartiles_entry(p, reduce, rp);
  // -1 has stored its error and 1 has added five entries; 0 has consumed nothing, so the entry is
  // read from its first token.
  if (quartiles != 0) return quartiles > 0;
  LexToken name{};
  bool named = false;
  if (p->current.kind == LexTokenKind::word) {
    LexToken next = parser_peek(p);
    // An aggregate's name starts a call unless a colon follows: `count()` is an unnamed entry,
    // while `count: sum(x)` names one count. Any other word must be a name.
    if (!is_aggregate_name(p->current) || next.kind == LexTokenKind::colon) {
      named = true;
      name = p->current;
      parser_advance(p);
      if (p->current.kind != LexTokenKind::colon) {
        mark_expected(p, Expect::open_paren);
        parser_fail_at(p, ErrorCode::malformed_input, name,
                       p->current.kind == LexTokenKind::open_paren ? kNeedNameCall : nullptr);
        return false;
      }
      parser_advance(p);
      if (!token_is_cursor_word(name) && is_reserved_word(name)) {
        parser_fail_at(p, ErrorCode::invalid_identifier, name, kReservedWordMessage);
        return false;
      }
      if (name.length > static_cast<int32_t>(kMaxNameLength)) {
        parser_fail_at(p, ErrorCode::invalid_identifier, name);
        return false;
      }
    }
  }
  // Keeps record_name within its arrays; a 33rd name stops here.
  if (rp->count >= kMaxReduceNames) {
    parser_fail(p, ErrorCode::malformed_input);
    return false;
  }
  const LexToken* written = named ? &name : nullptr;
  // Taken after the name and its colon, so a second reading starts at the expression itself.
  take_snapshot(p, &s->snapshot);
  uint32_t steps = 0, aggregates = 0;
  bool fits = parse_agg_arith_sum(p, s->steps, &steps, &aggregates) && !p->error_set &&
              arith_entry_ends(p->current.kind);
  if (fits) return finish_arith_entry(p, reduce, rp, s, steps, aggregates, written, at);
  // Must be read before the restore, which puts the error slot back as well.
  bool out_of_memory = p->error_set && p->error_code == ErrorCode::out_of_memory;
  // `steps` counts what was made even when the trial failed, and the restore does not free it.
  free_agg_steps(s->steps, steps);
  restore_snapshot(p, s->snapshot);
  if (out_of_memory) {
    // Not a misfit of the form: reading the entry again would only shape it differently.
    parser_fail_at(p, ErrorCode::out_of_memory, at);
    return false;
  }
  return read_general_entry(p, reduce, rp, s, written, at);
}

bool has_duplicate_name(const ReduceParse* rp) {
  for (uint16_t i = 1; i < rp->count; ++i) {
    for (uint16_t j = 0; j < i; ++j) {
      // Case is folded, so `Total` and `total` clash. At most 32 names make 496 pairs.
      if (ascii_fold_equal(rp->names[i], rp->name_lengths[i], rp->names[j], rp->name_lengths[j])) return true;
    }
  }
  return false;
}

// The name a group key presents: a column's name or an alias; empty otherwise.
bool group_key_name(const ExprNode* key, const char** name, size_t* length) {
  if (!key || (key->kind != NodeKind::column_name && key->kind != NodeKind::named) || key->name_length == 0) {
    return false;
  }
  *name = key->name;
  *length = key->name_length;
  return true;
}

}  // namespace

void free_reduce_parse(ReduceParse* rp) {
  if (!rp) return;
  // Clearing each pointer allows a second call, as the failure paths of wrap_computed_entries and
  // parse_reduce may follow a partial hand-over.
  for (uint16_t i = 0; i < rp->count && i < kMaxReduceNames; ++i) {
    free_expr_tree(rp->computed[i]);
    rp->computed[i] = nullptr;
  }
}

ExprNode* parse_reduce(Parser* p, ExprNode* input, ReduceParse* rp) {
  LexToken at = p->current;
  parser_advance(p);
  mark_expected(p, Expect::open_bracket);
  if (p->current.kind != LexTokenKind::open_bracket) {
    parser_syntax_error(p);
    free_expr_tree(input);
    return nullptr;
  }
  parser_advance(p);
  ExprNode* reduce = new_count_node(input);
  auto* scratch = reduce ? static_cast<EntryScratch*>(ast_alloc(sizeof(EntryScratch))) : nullptr;
  if (!scratch) {
    // Once the node exists it owns the input, so exactly one of the two is freed.
    if (reduce) {
      free_expr_tree(reduce);
    } else {
      free_expr_tree(input);
    }
    parser_fail_at(p, ErrorCode::out_of_memory, at);
    return nullptr;
  }
  // The count node's own entries are dropped, so the block starts from zero; the test for an empty
  // block below relies on this.
  ast_free(reduce->agg_entries.items);
  reduce->agg_entries = {};
  bool ok = true;
  for (;;) {
    skip_newlines(p);
    mark_expected(p, Expect::close_bracket);
    if (p->current.kind == LexTokenKind::close_bracket) break;
    if (p->current.kind == LexTokenKind::end) {
      parser_syntax_error(p);
      ok = false;
      break;
    }
    if (!parse_reduce_entry(p, reduce, rp, scratch, at)) {
      ok = false;
      break;
    }
  }
  // What an entry leaves behind is owned by the reduce node or `rp` by now, so the working block
  // can go on either outcome.
  ast_free(scratch);
  if (ok) {
    parser_advance(p);
    if (reduce->agg_entries.count == 0) {
      parser_fail_at(p, ErrorCode::empty_required_block, at);
      ok = false;
    } else if (has_duplicate_name(rp)) {
      parser_fail_at(p, ErrorCode::column_exists, at);
      ok = false;
    }
  }
  if (!ok) {
    free_reduce_parse(rp);
    free_expr_tree(reduce);
    return nullptr;
  }
  return reduce;
}

int parse_quartiles_entry(Parser* p, ExprNode* reduce, ReduceParse* rp) {
  mark_expected(p, Expect::word);
  if (p->current.kind != LexTokenKind::word) return 0;
  LexToken label{};
  bool labelled = false;
  if (!parser_word_is(p, "quartiles")) {
    LexToken colon, word;
    // Looks ahead without consuming, so an ordinary named entry such as `q: sum(x)` returns 0
    // untouched.
    parser_peek2(p, &colon, &word);
    if (colon.kind != LexTokenKind::colon || word.kind != LexTokenKind::word || !token_word_is(word, "quartiles")) {
      return 0;
    }
    label = p->current;
    labelled = true;
  }
  if (labelled && label.length >= kMaxQuartileLabel) {
    parser_fail_at(p, ErrorCode::invalid_identifier, label);
    return -1;
  }
  ParserSnapshot saved;
  take_snapshot(p, &saved);
  if (labelled) {
    parser_advance(p);
    parser_advance(p);
  }
  LexToken quartiles = p->current;
  parser_advance(p);
  mark_expected(p, Expect::open_paren);
  // Without the parenthesis the word is no call: `quartiles: sum(x)` is an ordinary entry of that
  // name and is read again from its start.
  if (p->current.kind != LexTokenKind::open_paren) {
    restore_snapshot(p, saved);
    return 0;
  }
  parser_advance(p);
  // An aggregate inside is refused as inside any aggregate's argument.
  ++p->agg_depth;
  ExprNode* expression = parse_expression(p);
  --p->agg_depth;
  if (!expression) return -1;
  mark_expected(p, Expect::close_paren);
  if (p->current.kind != LexTokenKind::close_paren) {
    free_expr_tree(expression);
    parser_syntax_error(p);
    return -1;
  }
  parser_advance(p);
  const char* label_text = label.text;
  size_t label_length = labelled ? static_cast<size_t>(label.length) : 0;
  if (!labelled) {
    // A bare column lends its name, so `quartiles(price)` gives price_min to price_max; any other
    // expression has no name to lend.
    if (expression->kind != NodeKind::column_name || expression->name_length == 0 ||
        expression->name_length > kMaxQuartileLabel) {
      free_expr_tree(expression);
      parser_fail_at(p, ErrorCode::malformed_input, quartiles, kQuartilesLabel);
      return -1;
    }
    label_text = expression->name;
    label_length = expression->name_length;
  }
  // The limit is 32 - 4 = 28: with 27 names recorded the five make 32, with 28 they would run past
  // the arrays.
  if (rp->count >= kQuartileNameRoom) {
    free_expr_tree(expression);
    parser_fail_at(p, ErrorCode::malformed_input, quartiles);
    return -1;
  }
  struct Part {
    AggFunc function;
    const char* level;
    const char* suffix;
  };
  static constexpr Part kParts[5] = {
      {AggFunc::min, nullptr, "_min"},      {AggFunc::percentile, "0.25", "_q1"}, {AggFunc::median, nullptr, "_median"},
      {AggFunc::percentile, "0.75", "_q3"}, {AggFunc::max, nullptr, "_max"},
  };
  // The label may live in the expression, which the last entry takes over.
  char base[kNameBytes];
  std::memcpy(base, label_text, label_length);
  for (size_t i = 0; i < 5; ++i) {
    // Four entries get clones and the fifth the original, so nothing is left to free after the
    // loop.
    ExprNode* argument = i < 4 ? clone_expr_tree(expression) : expression;
    if (!argument || !reduce_node_add_entry(reduce, static_cast<uint8_t>(kParts[i].function), argument)) {
      // In the last round `argument` is the expression itself, which the next line frees.
      if (argument != expression) free_expr_tree(argument);
      free_expr_tree(expression);
      parser_fail_at(p, ErrorCode::out_of_memory, quartiles);
      return -1;
    }
    AggEntry& entry = last_entry(reduce);
    if (kParts[i].level) {
      entry.options.level_length = static_cast<uint16_t>(std::strlen(kParts[i].level));
      std::memcpy(entry.options.level, kParts[i].level, entry.options.level_length);
    }
    char name[kNameBytes];
    size_t suffix = std::strlen(kParts[i].suffix);
    std::memcpy(name, base, label_length);
    std::memcpy(name + label_length, kParts[i].suffix, suffix);
    reduce_node_set_entry_name(reduce, name, label_length + suffix);
    record_name(rp, name, label_length + suffix, nullptr);
  }
  return 1;
}

ExprNode* wrap_computed_entries(Parser* p, ExprNode* reduce, ReduceParse* rp, const LexToken& verb) {
  // Clears the record for a plain reduce too, so a pivot cannot take an older show for this
  // block's.
  p->last_show = nullptr;
  if (!rp->has_computed) return reduce;
  ExprNode* show = new_show_node(reduce);
  bool ok = show != nullptr;
  for (uint64_t i = 0; ok && i < reduce->group_keys.count; ++i) {
    const char* name = nullptr;
    size_t length = 0;
    // A key without a name cannot be referred to from the show, so it gets no item.
    if (!group_key_name(reduce->group_keys.items[i], &name, &length)) continue;
    ExprNode* ref = new_column_name_node(name, length);
    ok = ref && show_node_add_item(show, name, length, ref);
    if (!ok) free_expr_tree(ref);
  }
  for (uint16_t i = 0; ok && i < rp->count; ++i) {
    ExprNode* item = rp->computed[i];
    // A plain entry is shown by a reference to its column; a general one by its expression, whose
    // hidden references are answered by the reduce below.
    if (!item) item = new_column_name_node(rp->names[i], rp->name_lengths[i]);
    ok = item && show_node_add_item(show, rp->names[i], rp->name_lengths[i], item);
    if (ok) {
      // The show owns the expression now; left in place, it would be freed a second time by
      // free_reduce_parse if a later item failed.
      rp->computed[i] = nullptr;
    } else if (item != rp->computed[i]) {
      free_expr_tree(item);
    }
  }
  if (!ok) {
    free_reduce_parse(rp);
    // The show has the reduce as its input, so freeing the show frees both.
    free_expr_tree(show ? show : reduce);
    parser_fail_at(p, ErrorCode::out_of_memory, verb);
    return nullptr;
  }
  p->last_show = show;
  return show;
}

ExprNode* parse_reduce_verb(Parser* p, ExprNode* input) {
  LexToken verb = p->current;
  auto* rp = static_cast<ReduceParse*>(ast_alloc(sizeof(ReduceParse)));
  if (!rp) {
    free_expr_tree(input);
    parser_out_of_memory(p);
    return nullptr;
  }
  // The zeroes are needed: counts start at 0, and null in `computed` marks an entry without an
  // expression.
  std::memset(static_cast<void*>(rp), 0, sizeof(ReduceParse));
  ExprNode* reduce = parse_reduce(p, input, rp);
  ExprNode* result = reduce ? wrap_computed_entries(p, reduce, rp, verb) : nullptr;
  // Frees the record alone: by now its expressions have moved into the show or were freed on
  // failure.
  ast_free(rp);
  return result;
}

}  // namespace zeq
