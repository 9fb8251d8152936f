/*
 * Builds expression trees by hand and checks how the library allocates, frees, clones and names
 * their nodes. full_tree and long_chain supply the input: one is broad and mixes many node kinds,
 * the other is very deep, and expect_same_tree or chain_length then judges the clone. In most
 * memory tests a CountingHooks object counts the bytes asked for and given back and can refuse a
 * chosen request, so it has to exist before the first allocation it should see. Those tests end by
 * checking that no bytes are outstanding, which makes both leaks and incomplete rollbacks show up
 * as plain number mismatches.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "support/ast_hooks.h"
#include "support/values.h"
#include "core/ast_alloc.h"
#include "core/expr_node.h"

namespace zeq {
namespace {

using testing::owned_text;

Value number(uint64_t bits) { return testing::plain_value(ValueKind::number, bits); }

// Uses EXPECT rather than ASSERT because a fatal gtest assertion can only stand in a function that
// returns void. A refused node would therefore be dereferenced on the next line, so call this only
// while the hooks let allocations through.
ExprNode* leaf(NodeKind kind = NodeKind::column_index, uint16_t column = 0) {
  ExprNode* node = new_expr_node(kind);
  EXPECT_NE(node, nullptr);
  node->column = column;
  return node;
}

// The node takes over the owned text, so freeing the node gives back both blocks.
ExprNode* text_literal(const std::string& text) {
  ExprNode* node = new_expr_node(NodeKind::literal);
  node->value = owned_text(text);
  return node;
}

template <typename T>
NodeList<T> list_of(std::vector<T> items) {
  // The elements are copied as raw bytes into a single block, so any pointers inside them now
  // belong to the list. The vector's elements must not be freed or reused as owners afterwards.
  auto* block = static_cast<T*>(ast_alloc(items.size() * sizeof(T)));
  // The cast to void* keeps the compiler from warning about a raw copy onto a class type. It
  // requires T to be a type that can be copied bytewise.
  std::memcpy(static_cast<void*>(block), items.data(), items.size() * sizeof(T));
  return {items.size(), block};
}

// The text has to fit the field together with its terminating zero, as strcpy checks no bound. The
// stored length leaves the zero out: "total" gives 5.
void set_name(char* field, uint16_t* length, const char* text) {
  std::strcpy(field, text);
  *length = static_cast<uint16_t>(std::strlen(text));
}

// A tree that uses every pointer, every list and a two-source spec, with owned
// texts in each place a value can be.
ExprNode* full_tree() {
  // The main line hangs on input: two_source, reduce, show, sort, attach, pivot, where, where,
  // scan. Everything else branches off it, for 33 nodes in total.
  ExprNode* root = new_expr_node(NodeKind::two_source);
  root->flags = 1;
  TwoSourceSpec* spec = new_two_source_spec();
  spec->left = new_expr_node(NodeKind::scan);
  spec->left->table = 3;
  spec->right = new_expr_node(NodeKind::where);
  spec->right->input = new_expr_node(NodeKind::scan);
  spec->right->left = text_literal("right side");
  spec->key_count = 1;
  set_name(spec->keys[0].name, &spec->keys[0].length, "id");
  spec->precision_count = 2;
  spec->precision_values[0] = text_literal("0.01");
  // A literal whose value is left zero-filled, next to one with an owned text, so that both a
  // value with bytes and one without pass through precision_values.
  spec->precision_values[1] = leaf(NodeKind::literal);
  spec->reported.length = 3;
  root->two_source = spec;

  ExprNode* reduce = new_expr_node(NodeKind::reduce);
  // The empty braces zero the fields that are not set here, so unused pointers are null and unused
  // name bytes compare equal later.
  AggStep step{};
  step.op = 2;
  step.operand = text_literal("operand");
  AggEntry entry{};
  entry.function = 4;
  entry.argument = leaf(NodeKind::column_name);
  set_name(entry.name, &entry.name_length, "total");
  // A list inside a list element: the block of parts is reachable only through the entry, so
  // freeing and cloning must visit the entries before they are done with the outer block.
  entry.parts = list_of<AggStep>({step, AggStep{}});
  // The second entry is empty on purpose, with a null argument and no parts, to show that list
  // elements may hold null trees.
  reduce->agg_entries = list_of<AggEntry>({entry, AggEntry{}});
  // The null in the middle checks that a walk skips it and still reaches the leaf behind it.
  reduce->group_keys = list_of<ExprNode*>({leaf(), nullptr, leaf()});
  root->input = reduce;

  ExprNode* show = new_expr_node(NodeKind::show);
  ShowItem item{};
  set_name(item.name, &item.name_length, "shown");
  item.expression = text_literal("expression");
  show->show_items = list_of<ShowItem>({item});
  reduce->input = show;

  ExprNode* sort = new_expr_node(NodeKind::sort);
  SortKey key{};
  key.key = leaf(NodeKind::column_index, 9);
  key.descending = 1;
  sort->sort_keys = list_of<SortKey>({key});
  show->input = sort;

  ExprNode* attach = new_expr_node(NodeKind::attach);
  attach->left = leaf();
  attach->right = leaf();
  AttachKey pair{};
  pair.left = leaf();
  pair.right = text_literal("attach right");
  pair.op = 3;
  attach->attach_keys = list_of<AttachKey>({pair});
  sort->input = attach;

  ExprNode* pivot = new_expr_node(NodeKind::pivot);
  PivotColumn column{};
  column.key = owned_text("pivot key");
  set_name(column.label, &column.label_length, "label");
  pivot->pivot_columns = list_of<PivotColumn>({column, PivotColumn{}});
  attach->input = pivot;

  ExprNode* in = new_expr_node(NodeKind::in);
  in->left = leaf();
  // The empty text is owned all the same. expect_same_value demands different data pointers for
  // owned texts, so the clone needs a block of its own even for zero bytes.
  in->values = list_of<Value>({owned_text("a"), number(5), owned_text("")});
  in->subquery = new_expr_node(NodeKind::scan);
  ExprNode* where = new_expr_node(NodeKind::where);
  where->left = in;
  pivot->input = where;

  ExprNode* match = new_expr_node(NodeKind::match);
  MatchArm arm{};
  arm.pattern = owned_text("pattern");
  arm.result = text_literal("result");
  match->arms = list_of<MatchArm>({arm});
  match->third = leaf(NodeKind::literal);
  ExprNode* call = new_expr_node(NodeKind::call);
  call->function = 35;
  call->args = list_of<ExprNode*>({match, nullptr, text_literal("arg")});
  call->values = list_of<Value>({owned_text("vertex")});
  ExprNode* where2 = new_expr_node(NodeKind::where);
  where2->left = call;
  where2->input = new_expr_node(NodeKind::scan);
  where->input = where2;
  return root;
}

// Deep comparison: same shape and data, and no owned bytes or blocks shared.
void expect_same_value(const Value& a, const Value& b) {
  // An owned text must be duplicated: different address, equal bytes over payload, which is its
  // length. Any other value, a borrowed text included, must carry over its data field unchanged.
  EXPECT_EQ(a.kind, b.kind);
  EXPECT_EQ(a.owned, b.owned);
  EXPECT_EQ(a.payload, b.payload);
  if (value_has_bytes(a.kind) && a.owned) {
    EXPECT_NE(a.data, b.data);
    EXPECT_EQ(std::memcmp(value_bytes(a), value_bytes(b), a.payload), 0);
  } else {
    EXPECT_EQ(a.data, b.data);
  }
}

void expect_same_tree(const ExprNode* a, const ExprNode* b);

template <typename T, typename F>
void expect_same_list(const NodeList<T>& a, const NodeList<T>& b, F&& each) {
  // Stops before the loop could read past the shorter list. The assertion ends only this helper,
  // and the caller goes on with its remaining fields.
  ASSERT_EQ(a.count, b.count);
  // Empty lists must return here. Two lists that never had a block both hold null, and the check
  // for different blocks would fail on them.
  if (a.count == 0) return;
  EXPECT_NE(a.items, b.items);
  for (uint64_t i = 0; i < a.count; ++i) each(a.items[i], b.items[i]);
}

void expect_same_tree(const ExprNode* a, const ExprNode* b) {
  // If just one side is null, the comparison reports the difference, and the return keeps the
  // fields below from being read through a null pointer.
  if (a == nullptr || b == nullptr) {
    EXPECT_EQ(a, b);
    return;
  }
  EXPECT_NE(a, b);
  EXPECT_EQ(a->kind, b->kind);
  EXPECT_EQ(a->column, b->column);
  EXPECT_EQ(a->table, b->table);
  EXPECT_EQ(a->function, b->function);
  EXPECT_EQ(a->flags, b->flags);
  // Compares the whole array and not just the text, so bytes behind the terminator have to match
  // as well.
  EXPECT_EQ(std::memcmp(a->name, b->name, kNameBytes), 0);
  expect_same_value(a->value, b->value);
  // This descends by recursion, one frame or more per level, which is fine for small trees. The
  // 100000-node chains are checked with chain_length instead.
  expect_same_tree(a->input, b->input);
  expect_same_tree(a->left, b->left);
  expect_same_tree(a->right, b->right);
  expect_same_tree(a->third, b->third);
  expect_same_tree(a->subquery, b->subquery);
  auto same_tree = [](ExprNode* const& x, ExprNode* const& y) { expect_same_tree(x, y); };
  expect_same_list(a->values, b->values, [](const Value& x, const Value& y) { expect_same_value(x, y); });
  expect_same_list(a->args, b->args, same_tree);
  expect_same_list(a->group_keys, b->group_keys, same_tree);
  expect_same_list(a->arms, b->arms, [](const MatchArm& x, const MatchArm& y) {
    expect_same_value(x.pattern, y.pattern);
    expect_same_tree(x.result, y.result);
  });
  expect_same_list(a->agg_entries, b->agg_entries, [](const AggEntry& x, const AggEntry& y) {
    EXPECT_EQ(x.function, y.function);
    EXPECT_EQ(std::memcmp(x.name, y.name, kNameBytes), 0);
    expect_same_tree(x.argument, y.argument);
    expect_same_list(x.parts, y.parts, [](const AggStep& p, const AggStep& q) {
      EXPECT_EQ(p.op, q.op);
      expect_same_tree(p.operand, q.operand);
    });
  });
  expect_same_list(a->show_items, b->show_items, [](const ShowItem& x, const ShowItem& y) {
    // The two extra bytes take in a 16-bit length when that field directly follows the name, so
    // this check depends on the layout of ShowItem.
    EXPECT_EQ(std::memcmp(x.name, y.name, kNameBytes + 2), 0);
    expect_same_tree(x.expression, y.expression);
  });
  expect_same_list(a->sort_keys, b->sort_keys, [](const SortKey& x, const SortKey& y) {
    EXPECT_EQ(x.descending, y.descending);
    expect_same_tree(x.key, y.key);
  });
  expect_same_list(a->attach_keys, b->attach_keys, [](const AttachKey& x, const AttachKey& y) {
    EXPECT_EQ(x.op, y.op);
    expect_same_tree(x.left, y.left);
    expect_same_tree(x.right, y.right);
  });
  expect_same_list(a->pivot_columns, b->pivot_columns, [](const PivotColumn& x, const PivotColumn& y) {
    expect_same_value(x.key, y.key);
    EXPECT_EQ(std::memcmp(x.label, y.label, kNameBytes + 2), 0);
  });
  // Both must have a spec or both must lack one. Without the stop here, the block below could
  // dereference a null spec in b.
  ASSERT_EQ(a->two_source == nullptr, b->two_source == nullptr);
  if (a->two_source != nullptr) {
    const TwoSourceSpec& s = *a->two_source;
    const TwoSourceSpec& t = *b->two_source;
    EXPECT_NE(&s, &t);
    expect_same_tree(s.left, t.left);
    expect_same_tree(s.right, t.right);
    ASSERT_EQ(s.precision_count, t.precision_count);
    // Only slots below precision_count are compared as trees. With a count of 2, slots 0 and 1 are
    // visited and the other 62 are passed over.
    for (size_t i = 0; i < 64; ++i) {
      if (i < s.precision_count) expect_same_tree(s.precision_values[i], t.precision_values[i]);
    }
    // Everything but the tree pointers is copied byte for byte.
    TwoSourceSpec x = s, y = t;
    // The pointers are cleared in local copies, so the trees themselves stay intact. They have to
    // go before the byte comparison because a correct clone holds different addresses there.
    x.left = x.right = y.left = y.right = nullptr;
    for (size_t i = 0; i < 64; ++i) x.precision_values[i] = y.precision_values[i] = nullptr;
    EXPECT_EQ(std::memcmp(&x, &y, sizeof(TwoSourceSpec)), 0);
  }
}

// --- the allocator -------------------------------------------------------------

TEST(AstAlloc, BlocksCarryTheirHeaderAndAreCounted) {
  testing::CountingHooks hooks;
  void* block = ast_alloc(100);
  ASSERT_NE(block, nullptr);
  // The header takes the 16 bytes in front of the returned pointer: 8 for the size, then 8 for a
  // fixed tag. The size is the one the caller asked for, without the header.
  const auto* header = reinterpret_cast<const unsigned char*>(block) - 16;
  uint64_t size = 0;
  std::memcpy(&size, header, 8);
  EXPECT_EQ(size, 100u);
  EXPECT_EQ(std::memcmp(header + 8, "LTSA\0\0\0\0", 8), 0);
  EXPECT_EQ(ast_block_size(block), 100u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 16, 0u);
  // The hooks are told the caller's size as well: 100 here, not 116 with the header.
  EXPECT_EQ(hooks.counts().reserved, 100u);
  ast_free(block);
  EXPECT_EQ(hooks.counts().released, 100u);
  // Freeing null is allowed and must leave the released count as it was.
  ast_free(nullptr);
  EXPECT_EQ(hooks.counts().released, 100u);
}

TEST(AstAlloc, RefusalsLeaveNothingBehind) {
  testing::CountingHooks hooks;
  hooks.refuse_all(true);
  EXPECT_EQ(ast_alloc(8), nullptr);
  // A refused request still counts as an ask, which is what lets later tests number the requests
  // and refuse a particular one.
  EXPECT_EQ(hooks.counts().asks, 1u);
  hooks.refuse_all(false);
  // Sizes from 2^64 - 16 up are refused before the hook is asked; the one
  // below still fits its header and is asked for.
  EXPECT_EQ(ast_alloc(~uint64_t{0} - 15), nullptr);
  EXPECT_EQ(ast_alloc(~uint64_t{0}), nullptr);
  EXPECT_EQ(hooks.counts().asks, 1u);
  // The hook refuses here so that the huge request never reaches the system allocator. 2^64 - 17
  // plus the 16 header bytes is 2^64 - 1, which just fits, while one byte more would wrap to 0.
  hooks.refuse_all(true);
  EXPECT_EQ(ast_alloc(~uint64_t{0} - 16), nullptr);
  hooks.refuse_all(false);
  EXPECT_EQ(hooks.counts().asks, 2u);
  EXPECT_EQ(hooks.outstanding(), 0u);
}

TEST(AstAlloc, ReallocAccountsTheDifference) {
  testing::CountingHooks hooks;
  // Reallocating null acts as a first allocation and is counted with its full 10 bytes.
  auto* block = static_cast<char*>(ast_realloc(nullptr, 10));
  ASSERT_NE(block, nullptr);
  std::memcpy(block, "0123456789", 10);
  block = static_cast<char*>(ast_realloc(block, 1000));
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(std::memcmp(block, "0123456789", 10), 0);
  EXPECT_EQ(ast_block_size(block), 1000u);
  // Growing books only the difference: 10 at first, then 990 more, which makes 1000 and not 1010.
  EXPECT_EQ(hooks.counts().reserved, 1000u);

  hooks.refuse_all(true);
  EXPECT_EQ(ast_realloc(block, 2000), nullptr);  // the old block stays valid
  EXPECT_EQ(std::memcmp(block, "0123456789", 10), 0);
  EXPECT_EQ(ast_block_size(block), 1000u);
  // Shrinking asks nothing and gives back the difference.
  block = static_cast<char*>(ast_realloc(block, 4));
  hooks.refuse_all(false);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(std::memcmp(block, "0123", 4), 0);
  // 1000 bytes shrunk to 4 give back 996. The call succeeded although the hook was still refusing
  // everything.
  EXPECT_EQ(hooks.counts().released, 996u);
  // A size too large for its header is refused without touching the block, which keeps its 4 bytes
  // and must still be freed.
  EXPECT_EQ(ast_realloc(block, ~uint64_t{0} - 15), nullptr);
  EXPECT_EQ(ast_block_size(block), 4u);
  ast_free(block);
  EXPECT_EQ(hooks.outstanding(), 0u);
}

TEST(AstAlloc, TheWatchCountsOnlyWhileOn) {
  // Needs a state without live hooks, so a CountingHooks object that outlived an earlier test
  // would make this fail.
  EXPECT_FALSE(ast_watch_on());
  AstAllocCounts at_end;
  {
    // The inner scope matters: the end of this object's life turns the watch off, so the counts
    // are copied out before the brace closes.
    testing::CountingHooks hooks;
    EXPECT_TRUE(ast_watch_on());
    ast_free(ast_alloc(100));
    at_end = hooks.counts();
    EXPECT_EQ(at_end.asks, 1u);
    EXPECT_EQ(at_end.released, 100u);
  }
  EXPECT_FALSE(ast_watch_on());
  ast_free(ast_alloc(100));
  // The counts can still be read once the watch is off, and they stand where the scope left them.
  // The 100 bytes taken and freed just above do not appear.
  const AstAllocCounts after = ast_watch_counts();
  EXPECT_EQ(after.asks, at_end.asks);
  EXPECT_EQ(after.released, at_end.released);
}

// --- freeing ---------------------------------------------------------------------

TEST(FreeExprTree, NullAndABorrowedLiteral) {
  testing::CountingHooks hooks;
  free_expr_tree(nullptr);
  free_two_source_spec(nullptr);
  EXPECT_EQ(hooks.counts().released, 0u);
  // The node only points into this string, so the string has to outlive it. The owned field stays
  // zero from the fresh node, which tells free_expr_tree to leave the bytes alone; only the node's
  // own size is reserved and released.
  std::string bytes = "borrowed";
  ExprNode* node = new_expr_node(NodeKind::literal);
  node->value.kind = ValueKind::text;
  node->value.payload = bytes.size();
  value_set_bytes(node->value, bytes.data());
  EXPECT_EQ(hooks.counts().reserved, kExprNodeBytes);
  free_expr_tree(node);
  EXPECT_EQ(hooks.counts().released, kExprNodeBytes);
}

TEST(FreeExprTree, GivesBackEverythingItWasBuiltFrom) {
  testing::CountingHooks hooks;
  ExprNode* tree = full_tree();
  // A lower bound that proves the tree was really built and counted. Without it, a count stuck at
  // zero would satisfy the final check too.
  EXPECT_GT(hooks.counts().reserved, kTwoSourceSpecBytes + 30 * kExprNodeBytes);
  free_expr_tree(tree);
  EXPECT_EQ(hooks.outstanding(), 0u);
}

TEST(FreeExprTree, FreesListBlocksWhoseCountWasSetToZero) {
  testing::CountingHooks hooks;
  ExprNode* reduce = new_expr_node(NodeKind::reduce);
  reduce->agg_entries = list_of<AggEntry>({AggEntry{}});
  reduce->agg_entries.count = 0;  // a reduce without entries keeps its block
  // The clone goes by the count and takes no block for an empty list, whereas freeing has to go by
  // the pointer. The hidden entry holds no trees or texts of its own, so the block is all there is
  // to give back.
  ExprNode* copy = clone_expr_tree(reduce);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->agg_entries.count, 0u);
  EXPECT_EQ(copy->agg_entries.items, nullptr);
  free_expr_tree(reduce);
  free_expr_tree(copy);
  EXPECT_EQ(hooks.outstanding(), 0u);
}

TEST(FreeExprTree, ListsAreFreedWhateverTheKind) {
  testing::CountingHooks hooks;
  ExprNode* node = new_expr_node(NodeKind::where);
  node->show_items = list_of<ShowItem>({ShowItem{}});
  // The expression is set in the list's own block, since list_of has already copied the element.
  node->show_items.items[0].expression = text_literal("x");
  // A where node carries lists here that full_tree gives to other kinds. Freeing must therefore
  // look at each list itself and not choose by kind.
  node->group_keys = list_of<ExprNode*>({leaf()});
  free_expr_tree(node);
  EXPECT_EQ(hooks.outstanding(), 0u);
}

// --- copying ---------------------------------------------------------------------

TEST(CloneExprTree, CopiesEveryPartAndOwnsItsBytes) {
  testing::CountingHooks hooks;
  EXPECT_EQ(clone_expr_tree(nullptr), nullptr);
  ExprNode* tree = full_tree();
  const uint64_t built = hooks.counts().reserved;
  ExprNode* copy = clone_expr_tree(tree);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(hooks.counts().reserved, 2 * built);  // the work stack stayed inline
  expect_same_tree(tree, copy);
  // The original goes first, so a text or block still shared with it would be read after its
  // release in the lines below.
  free_expr_tree(tree);
  // The copy stands alone: its texts are still readable (ASan checks the rest).
  ASSERT_NE(copy->two_source, nullptr);
  const ExprNode* right_text = copy->two_source->right->left;
  EXPECT_EQ(std::string(value_bytes(right_text->value), right_text->value.payload), "right side");
  free_expr_tree(copy);
  EXPECT_EQ(hooks.outstanding(), 0u);
}

TEST(CloneExprTree, FailsCleanlyWhereverMemoryRunsOut) {
  testing::CountingHooks hooks;
  ExprNode* tree = full_tree();
  // Counts the requests of one successful clone. Cloning the same tree again makes the same
  // requests, so this number bounds the loop that refuses each of them in turn.
  const uint64_t before = hooks.counts().asks;
  ExprNode* copy = clone_expr_tree(tree);
  ASSERT_NE(copy, nullptr);
  const uint64_t asks = hooks.counts().asks - before;
  free_expr_tree(copy);
  ASSERT_GT(asks, 40u);
  for (uint64_t n = 1; n <= asks; ++n) {
    const uint64_t outstanding = hooks.outstanding();
    // The number counts from this call on, starting at 1, so each round hits the nth request of
    // the next clone. Whatever that clone had built by then must be released before it returns
    // null.
    hooks.refuse_at(n);
    EXPECT_EQ(clone_expr_tree(tree), nullptr) << "refused ask " << n;
    EXPECT_EQ(hooks.outstanding(), outstanding) << "refused ask " << n;
  }
  // Requests are numbered from 1, so 0 matches none and ends the refusals.
  hooks.refuse_at(0);
  free_expr_tree(tree);
  EXPECT_EQ(hooks.outstanding(), 0u);
}

TEST(CloneExprTree, FailsCleanlyWhenItsWorkStackCannotGrow) {
  testing::CountingHooks hooks;
  // 600 pending arguments outgrow the stack's inline room.
  std::vector<ExprNode*> args;
  for (int i = 0; i < 600; ++i) args.push_back(text_literal("arg " + std::to_string(i)));
  ExprNode* call = new_expr_node(NodeKind::call);
  call->args = list_of<ExprNode*>(args);
  // Nothing has been released yet, so this is also the number of bytes outstanding. The checks
  // below compare it with outstanding and not with reserved, because the clone's work stack is
  // reserved as well and then returned.
  const uint64_t built = hooks.counts().reserved;
  const uint64_t before = hooks.counts().asks;
  ExprNode* copy = clone_expr_tree(call);
  ASSERT_NE(copy, nullptr);
  const uint64_t asks = hooks.counts().asks - before;
  EXPECT_GT(asks, 1201u);                     // nodes, texts, list and the stack
  EXPECT_EQ(hooks.outstanding(), 2 * built);  // the stack was given back
  expect_same_tree(call, copy);
  free_expr_tree(copy);
  // Trying every request would copy up to 600 arguments each time, so the middle is sampled: 1 to
  // 8 one by one, then 45, 82 and so on. If a stride lands fewer than 8 requests before the end,
  // the rest are taken singly.
  for (uint64_t n = 1; n <= asks; n += (n < 8 || asks - n < 8) ? 1 : 37) {
    hooks.refuse_at(n);
    EXPECT_EQ(clone_expr_tree(call), nullptr) << n;
    EXPECT_EQ(hooks.outstanding(), built) << n;
  }
  hooks.refuse_at(0);
  free_expr_tree(call);
  EXPECT_EQ(hooks.outstanding(), 0u);
}

TEST(CloneExprTree, ADiffCopiesItsSpecAndBothSides) {
  testing::CountingHooks hooks;
  ExprNode* diff = new_expr_node(NodeKind::two_source);
  diff->two_source = new_two_source_spec();
  TwoSourceSpec& spec = *diff->two_source;
  // A fresh spec is not simply zero-filled: precision_slot starts at -1 in its first and last
  // entry, while left_key_index starts at 0.
  EXPECT_EQ(spec.precision_slot[0], -1);
  EXPECT_EQ(spec.precision_slot[63], -1);
  EXPECT_EQ(spec.left_key_index[0], 0);
  spec.left = new_expr_node(NodeKind::scan);
  spec.right = new_expr_node(NodeKind::scan);
  // Fills keys up to index 15 and precision_values up to index 63, so a copy loop that stops one
  // short is caught by the checks on those last entries.
  spec.key_count = 16;
  for (int i = 0; i < 16; ++i) set_name(spec.keys[i].name, &spec.keys[i].length, ("k" + std::to_string(i)).c_str());
  spec.precision_count = 64;
  for (int i = 0; i < 64; ++i) spec.precision_values[i] = text_literal(std::to_string(i));
  spec.left_column_count = 7;
  spec.right_column_count = 9;
  set_name(spec.reported.name, &spec.reported.length, "reported");

  ExprNode* copy = clone_expr_tree(diff);
  ASSERT_NE(copy, nullptr);
  expect_same_tree(diff, copy);
  EXPECT_EQ(ast_block_size(copy->two_source), kTwoSourceSpecBytes);

  // The spec can be cloned without the node around it. Such a copy belongs to no tree, so it has
  // to be freed with free_two_source_spec.
  TwoSourceSpec* alone = clone_two_source_spec(&spec);
  ASSERT_NE(alone, nullptr);
  EXPECT_EQ(std::string(alone->keys[15].name), "k15");
  EXPECT_EQ(std::string(value_bytes(alone->precision_values[63]->value), 2), "63");
  EXPECT_NE(alone->precision_values[63], spec.precision_values[63]);
  free_two_source_spec(alone);

  // A part-way failure of the two-source record's own copy gives back what it took.
  const uint64_t before = hooks.counts().asks;
  // A complete copy is made first, just to learn how many requests it takes; the loop then refuses
  // them one after another.
  alone = clone_two_source_spec(&spec);
  const uint64_t asks = hooks.counts().asks - before;
  free_two_source_spec(alone);
  for (uint64_t n = 1; n <= asks; ++n) {
    const uint64_t outstanding = hooks.outstanding();
    hooks.refuse_at(n);
    EXPECT_EQ(clone_two_source_spec(&spec), nullptr) << n;
    EXPECT_EQ(hooks.outstanding(), outstanding) << n;
  }
  hooks.refuse_at(0);
  free_expr_tree(diff);
  free_expr_tree(copy);
  EXPECT_EQ(hooks.outstanding(), 0u);
}

TEST(CloneExprTree, AnOversizedOwnedTextFailsTheCopy) {
  testing::CountingHooks hooks;
  ExprNode* literal = new_expr_node(NodeKind::literal);
  literal->value.kind = ValueKind::text;
  literal->value.owned = 1;
  literal->value.payload = 70000;
  // The bytes are never filled in, since the length alone decides the outcome. No refusal is set,
  // so the null result comes from the text's size and not from lack of memory.
  value_set_bytes(literal->value, ast_alloc(70000));
  ExprNode* where = new_expr_node(NodeKind::where);
  where->left = literal;
  where->input = new_expr_node(NodeKind::scan);
  const uint64_t outstanding = hooks.outstanding();
  EXPECT_EQ(clone_expr_tree(where), nullptr);
  EXPECT_EQ(hooks.outstanding(), outstanding);
  // The limit holds for copying only: the tree with the large text is still freed in full.
  free_expr_tree(where);
  EXPECT_EQ(hooks.outstanding(), 0u);
}

// --- long chains -------------------------------------------------------------------

enum class Chain { or_through_left, pipeline_through_input, through_right, through_args, through_show_items };

// A chain of n nodes, each hanging its successor in the given place.
ExprNode* long_chain(Chain shape, int n) {
  // The chain grows from its end upwards: each round makes a node that holds the previous one, and
  // the last node made is the head. With n = 3 that is the leaf and two nodes above it; with n = 1
  // it is the leaf alone.
  ExprNode* tail = leaf(NodeKind::column_index, 1);
  for (int i = 1; i < n; ++i) {
    ExprNode* node = nullptr;
    switch (shape) {
      case Chain::or_through_left:
        node = new_expr_node(NodeKind::logical_or);
        node->left = tail;
        // The cast wraps for long chains, so i = 65537 gives column 1 again. This does no harm, as
        // the column is only filler here.
        node->right = leaf(NodeKind::column_index, static_cast<uint16_t>(i));
        break;
      case Chain::pipeline_through_input:
        node = new_expr_node(NodeKind::where);
        node->input = tail;
        // The side leaf gives every chain node a second child, so a walk has to keep one child
        // pending while it follows the other.
        node->left = leaf();
        break;
      case Chain::through_right:
        node = new_expr_node(NodeKind::logical_and);
        node->left = leaf();
        node->right = tail;
        break;
      case Chain::through_args:
        node = new_expr_node(NodeKind::call);
        // Each link is a list block of its own with one element, so the walk must also go through
        // lists without recursing.
        node->args = list_of<ExprNode*>({tail});
        break;
      case Chain::through_show_items: {
        node = new_expr_node(NodeKind::show);
        ShowItem item{};
        item.expression = tail;
        node->show_items = list_of<ShowItem>({item});
        break;
      }
    }
    tail = node;
  }
  return tail;
}

// Nodes of the chain, counted without recursion.
int chain_length(Chain shape, const ExprNode* node) {
  int n = 0;
  // Follows only the place the shape names and ends at the tail, whose pointer there is null or
  // whose list is empty. The tail is counted too, so the result equals the n given to long_chain.
  while (node != nullptr) {
    ++n;
    switch (shape) {
      case Chain::or_through_left: node = node->left; break;
      case Chain::pipeline_through_input: node = node->input; break;
      case Chain::through_right: node = node->right; break;
      case Chain::through_args: node = node->args.count ? node->args.items[0] : nullptr; break;
      case Chain::through_show_items:
        node = node->show_items.count ? node->show_items.items[0].expression : nullptr;
        break;
    }
  }
  return n;
}

// Runs the body on a thread whose stack is far too small for one frame per
// node of a long chain, so that any recursion down the chain overflows it.
void run_on_small_stack(const std::function<void()>& body) {
  pthread_attr_t attributes;
  ASSERT_EQ(pthread_attr_init(&attributes), 0);
  // 512 KiB spread over 100000 nodes leaves about 5 bytes per node, much less than any call frame
  // needs.
  ASSERT_EQ(pthread_attr_setstacksize(&attributes, 512 * 1024), 0);
  pthread_t thread;
  // The lambda captures nothing, which is what allows it to convert to the plain function pointer
  // that pthread_create expects. The body travels through the argument instead.
  auto entry = [](void* argument) -> void* {
    (*static_cast<const std::function<void()>*>(argument))();
    return nullptr;
  };
  // The const is cast away only to fit the void* parameter, and entry restores it before the call.
  ASSERT_EQ(pthread_create(&thread, &attributes, entry, const_cast<std::function<void()>*>(&body)), 0);
  // The thread uses the body by address, so this function must not return before the thread has
  // ended.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attributes);
}

TEST(LongChains, FreeAndCloneDoNotRecurse) {
  run_on_small_stack([] {
    constexpr int kLength = 100000;
    for (Chain shape : {Chain::or_through_left, Chain::pipeline_through_input, Chain::through_right,
                        Chain::through_args, Chain::through_show_items}) {
      SCOPED_TRACE(static_cast<int>(shape));
      // Made anew for each shape, so every chain starts from zero bytes outstanding.
      testing::CountingHooks hooks;
      ExprNode* chain = long_chain(shape, kLength);
      const uint64_t built = hooks.outstanding();
      ExprNode* copy = clone_expr_tree(chain);
      ASSERT_NE(copy, nullptr);
      EXPECT_EQ(chain_length(shape, copy), kLength);
      // Twice the size of one chain, so any room the clone took for its pending work has already
      // been returned.
      EXPECT_EQ(hooks.outstanding(), 2 * built);
      free_expr_tree(chain);
      EXPECT_EQ(hooks.outstanding(), built);
      // A copy that fails deep down the chain gives back all it had made.
      hooks.refuse_at(built / kExprNodeBytes);
      // The source is now the earlier copy, because the first chain is already gone. This also
      // shows that a copy can itself be cloned.
      EXPECT_EQ(clone_expr_tree(copy), nullptr);
      hooks.refuse_at(0);
      EXPECT_EQ(hooks.outstanding(), built);
      free_expr_tree(copy);
      EXPECT_EQ(hooks.outstanding(), 0u);
    }
  });
}

// --- operator texts ----------------------------------------------------------------

TEST(NodeOperatorText, Table) {
  struct Case {
    NodeKind kind;
    uint8_t op;
    uint16_t function;
    uint32_t flags;
    const char* text;
  };
  // The op field matters for compare, where 0 to 6 have a text and 7 has none. For calls, flags
  // can add a suffix: round takes "/to" for bit 2 and "/step" for bit 4, and with both set (6)
  // "/to" wins. Floor reacts only to bit 4, and mask and start-of ignore the flags.
  const Case cases[] = {
      {NodeKind::add, 0, 0, 0, "+"},
      {NodeKind::subtract, 0, 0, 0, "-"},
      {NodeKind::negate, 0, 0, 0, "-"},
      {NodeKind::multiply, 0, 0, 0, "*"},
      {NodeKind::divide, 0, 0, 0, "/"},
      {NodeKind::modulo, 0, 0, 0, "%"},
      {NodeKind::compare, 0, 0, 0, "="},
      {NodeKind::compare, 1, 0, 0, "!="},
      {NodeKind::compare, 2, 0, 0, ">"},
      {NodeKind::compare, 3, 0, 0, ">="},
      {NodeKind::compare, 4, 0, 0, "<"},
      {NodeKind::compare, 5, 0, 0, "<="},
      {NodeKind::compare, 6, 0, 0, "like"},
      {NodeKind::compare, 7, 0, 0, nullptr},
      {NodeKind::in, 0, 0, 0, "in"},
      {NodeKind::between, 0, 0, 0, "between"},
      {NodeKind::either, 0, 0, 0, "either"},
      {NodeKind::like, 0, 0, 0, "like"},
      {NodeKind::call, 0, 9, 0, "round"},
      {NodeKind::call, 0, 9, 2, "round/to"},
      {NodeKind::call, 0, 9, 4, "round/step"},
      {NodeKind::call, 0, 9, 6, "round/to"},
      {NodeKind::call, 0, 10, 4, "floor/step"},
      {NodeKind::call, 0, 10, 2, "floor"},
      {NodeKind::call, 0, 19, 4, "mask"},  // mask keeps its part in these bits
      {NodeKind::call, 0, 19, 6, "mask"},
      {NodeKind::call, 0, 0, 0, "trim"},
      {NodeKind::call, 0, 41, 0, "win-agg"},
      {NodeKind::call, 0, 32, 3, "start-of"},
      {NodeKind::call, 0, 42, 0, nullptr},
      {NodeKind::call, 0, 42, 4, nullptr},
      {NodeKind::call, 0, 0xFFFF, 0, nullptr},
      {NodeKind::logical_and, 0, 0, 0, nullptr},
      {NodeKind::concat, 0, 0, 0, nullptr},
      {NodeKind::column_name, 0, 0, 0, nullptr},
      {NodeKind::scan, 0, 0, 0, nullptr},
  };
  ExprNode* node = new_expr_node(NodeKind::scan);
  for (const Case& c : cases) {
    // One node serves all cases, so every field a case can influence is written each time;
    // otherwise the flags of one row would leak into the next.
    node->kind = c.kind;
    node->op = c.op;
    node->function = c.function;
    node->flags = c.flags;
    const char* text = node_operator_text(node);
    if (c.text == nullptr) {
      // The kind is converted to int so that a failure message prints a number and not a raw
      // character.
      EXPECT_EQ(text, nullptr) << int{static_cast<uint8_t>(c.kind)} << "/" << c.function;
    } else {
      EXPECT_STREQ(text, c.text) << int{static_cast<uint8_t>(c.kind)} << "/" << c.function;
    }
  }
  EXPECT_EQ(node_operator_text(nullptr), nullptr);
  free_expr_tree(node);
}

TEST(BuiltinFunctionName, EveryNumber) {
  // The position in this array is the function number: "round" is 9, "mask" is 19 and "win-agg" is
  // 41, as in the calls of the table test above. A new name therefore belongs at the end.
  const char* expected[] = {
      "trim",       "upper",      "lower",       "replace",     "take-before", "take-after", "take-between",
      "split-part", "length-of",  "round",       "floor",       "ceil",        "truncate",   "abs",
      "year-of",    "month-of",   "day-of",      "is-numeric",  "extract",     "mask",       "geo-within",
      "geo-near",   "geo-inside", "distance",    "running-sum", "moving-avg",  "moving-sum", "row-number",
      "rank",       "is-date",    "is-datetime", "is-bool",     "start-of",    "power",      "sqrt",
      "compound",   "payment",    "balance",     "exact",       "share",       "hour-of",    "win-agg",
  };
  // Stops the build when the library's count and this list differ, so a new function cannot go
  // unchecked.
  static_assert(sizeof(expected) / sizeof(expected[0]) == kBuiltinFunctionCount);
  for (uint16_t f = 0; f < kBuiltinFunctionCount; ++f) EXPECT_STREQ(builtin_function_name(f), expected[f]);
  // The count itself is the first number without a name and must give null, not read past the
  // table.
  EXPECT_EQ(builtin_function_name(kBuiltinFunctionCount), nullptr);
}

TEST(NewExprNode, IsAZeroFilledBlockOf544Bytes) {
  testing::CountingHooks hooks;
  ExprNode* node = new_expr_node(NodeKind::like);
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(ast_block_size(node), kExprNodeBytes);
  EXPECT_EQ(node->kind, NodeKind::like);
  const auto* bytes = reinterpret_cast<const unsigned char*>(node);
  // Starts at 1 because byte 0 holds the kind; all later bytes, padding included, must be zero.
  // ASSERT ends the test at the first wrong byte, so there are not hundreds of failures.
  for (size_t i = 1; i < kExprNodeBytes; ++i) ASSERT_EQ(bytes[i], 0) << i;
  free_expr_tree(node);
  // When memory is refused, both constructors must return null and leave nothing reserved.
  hooks.refuse_all(true);
  EXPECT_EQ(new_expr_node(NodeKind::scan), nullptr);
  EXPECT_EQ(new_two_source_spec(), nullptr);
  hooks.refuse_all(false);
  EXPECT_EQ(hooks.outstanding(), 0u);
}

}  // namespace
}  // namespace zeq
