// The statements that write rows chosen by a pipeline, written verb first:
// delete T ..., change T [col: value] ..., into X from T .... The pipeline of
// delete and change starts at `from S`, at a diff source, or else at a scan
// of the target itself; without /all it must filter with a where stage.
#include <cstring>

#include "core/expr_builders.h"
#include "lang/parse/parser.h"
#include "lang/parse/refinements.h"
#include "lang/parse/statement.h"
#include "lang/parse/statement_parts.h"

namespace zeq {

namespace {

// The literal breaks after \xA7 because a hex escape swallows every hex digit behind it: joined
// up, the 6 of the section number would become part of the escape. The three texts below that cite
// a section break for the same reason.
const char kChangeFirst[] =
    "change stands first: write \"change T [...] where [...]\" (reference \xC2\xA7"
    "6.2)";
const char kDeleteFirst[] =
    "delete stands first: write \"delete T where [...]\" (reference \xC2\xA7"
    "6.3)";
const char kIntoFirst[] =
    "into stands first: write \"into X from T ...\" (reference \xC2\xA7"
    "6.4)";
const char kIntoSource[] =
    "into X takes its source next: into X from T ... (reference \xC2\xA7"
    "6.4)";
const char kDeleteIgnore[] =
    "'delete/ignore' does not exist \xE2\x80\x94 it left links pointing at the deleted rows: write 'delete/detach' "
    "(remove the links) or 'delete/cascade' (delete the linking rows)";

// A length below zero counts as 0; cast directly, it would turn into a huge unsigned size for the
// memcpy in store_target_name.
uint32_t token_bytes(const LexToken& t) { return t.length > 0 ? static_cast<uint32_t>(t.length) : 0; }

// The word at the completion cursor is still being typed, so it is let through even when it spells
// a reserved word so far.
bool reserved_name(const LexToken& t) { return !token_is_cursor_word(t) && is_reserved_word(t); }

// Follows the input links from the last stage back to the source, so a where at any position in
// the chain counts, while one inside a stage's own expressions does not.
bool has_where_stage(const ExprNode* pipeline) {
  for (const ExprNode* n = pipeline; n; n = n->input) {
    if (n->kind == NodeKind::where) return true;
  }
  return false;
}

// The length test comes before the copy, so at most kMaxNameLength bytes are written; a longer
// name is refused at its own token.
bool store_target_name(Parser* p, const LexToken& name, Statement* st) {
  if (token_bytes(name) > kMaxNameLength) {
    parser_fail_at(p, ErrorCode::invalid_identifier, name);
    return false;
  }
  std::memcpy(st->target_name, name.text, token_bytes(name));
  return true;
}

// The source, then the verb loop over it, with the measured height of the
// source handed on so that the depth cap sees the whole pipeline.
ExprNode* source_and_verbs(Parser* p, bool diff, const LexToken* implicit) {
  HeightMark mark = height_begin(p);
  ExprNode* source = nullptr;
  if (implicit) {
    source = new_table_scan(p, *implicit);
  } else if (diff) {
    source = parse_diff_source(p);
  } else {
    // Steps over `from`. The diff branch above has no such step, because parse_diff_source expects
    // to stand on its first token.
    parser_advance(p);
    source = parse_table_source(p);
  }
  // Closed before the null test so that begin and end stay paired on both paths. A source entered
  // at depth 3 that peaks at 7 gives a height of 4.
  uint32_t height = height_end(p, mark);
  if (!source) return nullptr;
  return parse_verbs(p, source, height);
}

}  // namespace

bool parse_mutation_target(Parser* p, const LexToken& verb, Statement* st, LexToken* target) {
  mark_expected(p, Expect::table_name);
  const LexToken& t = p->current;
  if (t.kind != LexTokenKind::word && t.kind != LexTokenKind::system) {
    parser_fail_at(p, ErrorCode::mutation_at_end, verb, token_text_is(verb, "change") ? kChangeFirst : kDeleteFirst);
    return false;
  }
  if (reserved_name(t)) {
    parser_fail_message(p, ErrorCode::invalid_identifier, kReservedWordMessage);
    return false;
  }
  *target = t;
  // t refers to p->current, which this advance overwrites; hence the copy into *target first.
  parser_advance(p);
  return store_target_name(p, *target, st);
}

ExprNode* parse_mutation_pipeline(Parser* p, const LexToken& target) {
  if (parser_word_is(p, "from")) return source_and_verbs(p, false, nullptr);
  if (parser_word_is(p, "diff")) return source_and_verbs(p, true, nullptr);
  return source_and_verbs(p, false, &target);
}

bool parse_delete_statement(Parser* p, Statement* st) {
  LexToken verb = p->current;
  parser_advance(p);
  // Shares the mode byte with the DeleteMode values, so it must differ from each of them. It does
  // not reach the statement: below it is split into a flag and restrict_rows.
  constexpr uint8_t kAll = 0xFF;
  static constexpr RefinementWord kWords[] = {
      {"restrict", static_cast<uint8_t>(DeleteMode::restrict_rows)},
      {"cascade", static_cast<uint8_t>(DeleteMode::cascade)},
      {"detach", static_cast<uint8_t>(DeleteMode::detach)},
      {"ignore", 0, ErrorCode::unknown_refinement, kDeleteIgnore},
      {"all", kAll, ErrorCode::none, nullptr, ErrorCode::conflicting_refinement},
  };
  uint8_t mode = static_cast<uint8_t>(DeleteMode::restrict_rows);
  if (parse_refinement(p, RefinementRules{kWords}, &mode) == RefinementRead::failed) return false;
  const bool all = mode == kAll;
  if (all) mode = static_cast<uint8_t>(DeleteMode::restrict_rows);
  LexToken target;
  if (!parse_mutation_target(p, verb, st, &target)) return false;
  ExprNode* pipeline = parse_mutation_pipeline(p, target);
  if (!pipeline) return false;
  // Tested only now because the stages are known once the whole pipeline is built. The tree
  // belongs to this function until the statement takes it, so a refusal has to free it.
  if (!all && !has_where_stage(pipeline)) {
    free_expr_tree(pipeline);
    parser_fail_at(p, ErrorCode::missing_where_or_all, verb);
    return false;
  }
  // Kind, pipeline and mode are set only on success; target_name is written earlier and can be
  // filled in a statement whose parse failed.
  st->kind = StatementKind::remove;
  st->pipeline = pipeline;
  st->delete_mode = mode;
  st->delete_all = all;
  return true;
}

bool parse_change_statement(Parser* p, Statement* st) {
  LexToken verb = p->current;
  parser_advance(p);
  static constexpr RefinementWord kWords[] = {{"all", 1}};
  uint8_t refined = 0;
  if (parse_refinement(p, RefinementRules{kWords}, &refined) == RefinementRead::failed) return false;
  const bool all = refined == 1;
  LexToken target;
  if (!parse_mutation_target(p, verb, st, &target)) return false;
  if (!expect_token(p, LexTokenKind::open_bracket)) return false;
  StatementItem* items = nullptr;
  uint16_t count = 0;
  if (!parse_set_words(p, &items, &count, true)) return false;
  if (count == 0) {
    parser_fail_at(p, ErrorCode::empty_required_block, verb);
    return false;
  }
  ExprNode* pipeline = parse_mutation_pipeline(p, target);
  if (!pipeline) {
    free_statement_items(items, count);
    return false;
  }
  // By now two things are owned, the set items and the pipeline, and a refusal has to free both.
  if (!all && !has_where_stage(pipeline)) {
    free_expr_tree(pipeline);
    free_statement_items(items, count);
    parser_fail_at(p, ErrorCode::missing_where_or_all, verb);
    return false;
  }
  st->kind = StatementKind::change;
  st->pipeline = pipeline;
  st->items = items;
  st->item_count = count;
  st->change_all = all;
  return true;
}

bool parse_into_statement(Parser* p, Statement* st) {
  LexToken verb = p->current;
  parser_advance(p);
  mark_expected(p, Expect::table_name);
  const LexToken& t = p->current;
  if (t.kind != LexTokenKind::word) {
    parser_fail_at(p, ErrorCode::mutation_at_end, verb, kIntoFirst);
    return false;
  }
  if (reserved_name(t)) {
    parser_fail_message(p, ErrorCode::invalid_identifier, kReservedWordMessage);
    return false;
  }
  LexToken target = t;
  parser_advance(p);
  if (!store_target_name(p, target, st)) return false;
  // Lets the source stand on a line after the target name.
  skip_newlines(p);
  ExprNode* pipeline = nullptr;
  if (parser_word_is(p, "from")) {
    pipeline = source_and_verbs(p, false, nullptr);
  } else if (parser_word_is(p, "diff")) {
    pipeline = source_and_verbs(p, true, nullptr);
  } else {
    parser_fail_message(p, ErrorCode::malformed_input, kIntoSource);
    return false;
  }
  // Unlike delete and change, into asks for no where stage, so `into X from T` alone is complete.
  if (!pipeline) return false;
  st->kind = StatementKind::into;
  st->pipeline = pipeline;
  return true;
}

}  // namespace zeq
