// attach (along a link, or on comparisons of table-qualified columns) and
// append [from ...], the verbs that bring a second table's rows in.
#include <cstring>

#include "core/expr_builders.h"
#include "lang/parse/parser.h"
#include "lang/parse/refinements.h"
#include "lang/parse/query_verbs.h"

namespace zeq {

namespace {

const char kLinkTakesNoBlock[] =
    "a link joins by itself: 'attach <table>.<link>' takes no block (to join on values, name the table: "
    "'attach <table> [a.x = b.y]')";
const char kCompareColumns[] =
    "an attach condition compares a column of each table (a.x = b.y); to join along the link write "
    "'attach <table>' with no block, and filter with where";
const char kAttachNamesTable[] =
    "attach names the table it joins before the condition: attach album [track.albumid = album.albumid]";
const char kAppendQuery[] = "append takes a query in brackets: append [from t show [...]]";

constexpr uint32_t kAttachLeft = 1;
constexpr uint32_t kAttachByLink = 2;

// Lets a failing verb leave in one statement. A verb owns the input stage from the moment it is
// called, so each error return has to release it, along with whatever was built so far.
ExprNode* fail_with(ExprNode* input, ExprNode* built = nullptr) {
  free_expr_tree(input);
  free_expr_tree(built);
  return nullptr;
}

bool is_column(const ExprNode* n) { return n && n->kind == NodeKind::column_name; }
bool is_qualified_column(const ExprNode* n) { return is_column(n) && n->qualifier_length > 0; }

// Checks the join sides; stores the error at the block's '[' when one fails.
bool check_join_sides(Parser* p, ExprNode* const* comparisons, uint32_t count, const LexToken& bracket) {
  // Stops at the first comparison that isn't column against column with both qualified. With [a.x
  // = y] the bare y makes it malformed_input. With [a.x = 3] no side is a bare column, so it
  // becomes join_condition with the text that explains the form. A bare column on either side
  // wins: [x = 3] is malformed_input too.
  for (uint32_t i = 0; i < count; ++i) {
    const ExprNode* c = comparisons[i];
    if (is_qualified_column(c->left) && is_qualified_column(c->right)) continue;
    bool unqualified = (is_column(c->left) && !is_qualified_column(c->left)) ||
                       (is_column(c->right) && !is_qualified_column(c->right));
    if (unqualified) {
      parser_fail_at(p, ErrorCode::malformed_input, bracket);
    } else {
      parser_fail_at(p, ErrorCode::join_condition, bracket, kCompareColumns);
    }
    return false;
  }
  return true;
}

// Takes over input and condition, whatever the result. The caller must have passed the comparisons
// through check_join_sides, and count must be at least 1 because keys[0] is read unconditionally.
ExprNode* build_value_attach(Parser* p, ExprNode* input, ExprNode* condition, ExprNode* const* comparisons,
                             uint32_t count, uint32_t left, const char* name, const LexToken& at) {
  AttachKey keys[kMaxAttachConditions] = {};
  for (uint32_t i = 0; i < count; ++i) {
    ExprNode* c = comparisons[i];
    keys[i] = AttachKey{c->left, c->right, c->op, {}};
    // The column nodes now belong to keys. Clearing both links keeps free_expr_tree(condition)
    // from releasing them together with the comparison and logical_and nodes. After that call the
    // comparisons array points at freed nodes and must not be read.
    c->left = c->right = nullptr;
  }
  free_expr_tree(condition);
  ExprNode* stage = new_attach_node(input, 0, keys[0].left, keys[0].right, keys[0].op, static_cast<uint8_t>(left));
  // Counts the keys the stage has taken over; the rest are still owned here. If the third of three
  // keys can't be added, handed is 2: the loop below frees keys[2], and the first two go with the
  // stage.
  uint32_t handed = stage ? 1 : 0;
  while (stage && handed < count) {
    const AttachKey& k = keys[handed];
    if (!attach_node_add_key(stage, k.op, k.left, k.right)) break;
    ++handed;
  }
  if (!stage || handed < count) {
    for (uint32_t i = handed; i < count; ++i) {
      free_expr_tree(keys[i].left);
      free_expr_tree(keys[i].right);
    }
    parser_fail_at(p, ErrorCode::out_of_memory, at);
    // Once the stage exists it holds input, so only one of the two may be freed. Without a stage,
    // handed is 0, every key was freed above and input is still separate.
    return fail_with(stage ? stage : input);
  }
  set_node_name(stage, name);
  return stage;
}

}  // namespace

bool collect_join_comparisons(ExprNode* tree, ExprNode** out, uint32_t* count, uint32_t limit) {
  if (!tree) return false;
  if (tree->kind == NodeKind::logical_and) {
    return collect_join_comparisons(tree->left, out, count, limit) &&
           collect_join_comparisons(tree->right, out, count, limit);
  }
  if (tree->kind != NodeKind::compare || *count >= limit) return false;
  out[(*count)++] = tree;
  return true;
}

ExprNode* parse_attach_verb(Parser* p, ExprNode* input) {
  LexToken at = p->current;
  parser_advance(p);
  static constexpr RefinementWord kWords[] = {{"inner", 0}, {"left", 1}};
  uint8_t refined = 0;
  if (parse_refinement(p, RefinementRules{kWords, true, true}, &refined) == RefinementRead::failed) {
    return fail_with(input);
  }
  // The 1 is the value kWords gives to left, so the two must change together.
  const uint32_t left = refined == 1 ? kAttachLeft : 0;
  char qualifier[kQualifierBytes];
  char name[kNameBytes];
  // Tested before the name is read, so that a block with no table in front of it gets a message
  // showing the right form.
  if (p->current.kind == LexTokenKind::open_bracket) {
    mark_expected(p, Expect::word);
    parser_fail_message(p, ErrorCode::malformed_input, kAttachNamesTable);
    return fail_with(input);
  }
  if (!parse_relation_name(p, qualifier, name)) return fail_with(input);
  mark_expected(p, Expect::open_bracket);
  // No block means a join along the link. The flags are then 2, or 3 with left; a join on values
  // passes 0 or 1 instead.
  if (p->current.kind != LexTokenKind::open_bracket) {
    ExprNode* stage = new_expr_node(NodeKind::attach);
    if (!stage) {
      parser_fail_at(p, ErrorCode::out_of_memory, at);
      return fail_with(input);
    }
    stage->input = input;
    stage->flags = kAttachByLink | left;
    set_node_name(stage, name);
    set_node_qualifier(stage, qualifier);
    return stage;
  }
  LexToken bracket = p->current;
  // A dotted name already chooses the link, so a condition after it is refused before the block is
  // parsed.
  if (qualifier[0] != '\0') {
    parser_fail_at(p, ErrorCode::join_condition, bracket, kLinkTakesNoBlock);
    return fail_with(input);
  }
  ExprNode* condition = parse_condition_block(p);
  if (!condition) return fail_with(input);
  ExprNode* comparisons[kMaxAttachConditions];
  uint32_t count = 0;
  // The condition may be any expression up to this point. Only comparisons joined by and, at most
  // kMaxAttachConditions of them, can be turned into join keys.
  if (!collect_join_comparisons(condition, comparisons, &count, kMaxAttachConditions)) {
    parser_fail_at(p, ErrorCode::join_condition, bracket);
    return fail_with(input, condition);
  }
  // Has to come before build_value_attach, which detaches both sides of each comparison and
  // doesn't check them again.
  if (!check_join_sides(p, comparisons, count, bracket)) return fail_with(input, condition);
  return build_value_attach(p, input, condition, comparisons, count, left, name, at);
}

ExprNode* parse_append_verb(Parser* p, ExprNode* input) {
  LexToken at = p->current;
  parser_advance(p);
  skip_newlines(p);
  mark_expected(p, Expect::open_bracket);
  if (p->current.kind != LexTokenKind::open_bracket) {
    parser_fail_message(p, ErrorCode::malformed_input, kAppendQuery);
    return fail_with(input);
  }
  parser_advance(p);
  skip_newlines(p);
  // Only looks at the word; from stays the current token when parse_subquery starts.
  if (!parser_word_is(p, "from")) {
    parser_fail_message(p, ErrorCode::malformed_input, kAppendQuery);
    return fail_with(input);
  }
  ExprNode* query = parse_subquery(p);
  if (!query) return fail_with(input);
  skip_newlines(p);
  if (!expect_token(p, LexTokenKind::close_bracket)) return fail_with(input, query);
  TwoSourceSpec* spec = new_two_source_spec();
  // The spec gets its left and right only after both allocations succeed. On failure it can
  // therefore be freed alone, while input and query are released by fail_with without being freed
  // twice.
  ExprNode* stage = spec ? new_expr_node(NodeKind::two_source) : nullptr;
  if (!stage) {
    free_two_source_spec(spec);
    parser_fail_at(p, ErrorCode::out_of_memory, at);
    return fail_with(input, query);
  }
  spec->left = input;
  spec->right = query;
  spec->whole_rows = 1;
  spec->append = 1;
  stage->two_source = spec;
  return stage;
}

}  // namespace zeq
