/*
 * Checks the functions that build and extend expression nodes, above all who owns the memory when
 * a call succeeds or fails. On success the new or extended node takes over the child nodes and
 * values passed in, and free_expr_tree on the root releases them. On refusal, for a bad argument
 * or for lack of memory, the caller keeps everything and the target node stays as it was.
 * CountingHooks makes this visible: tests compare the outstanding bytes before and after a call
 * and can have the n-th allocation refused. Each test that uses the hooks must end with nothing
 * outstanding.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "support/ast_hooks.h"
#include "support/values.h"
#include "core/ast_alloc.h"
#include "core/expr_builders.h"

namespace zeq {
namespace {

using testing::CountingHooks;
using testing::owned_text;

// A value that owns no memory, in contrast to owned_text, whose bytes have to be released by
// somebody. Tests mix the two to tell the list block from the texts it refers to.
Value id_value(uint64_t id) { return testing::plain_value(ValueKind::row_id, id); }

// Each call makes a new node that belongs to the test until a builder takes it. The default name
// serves cases where only the presence of the operand matters.
ExprNode* col(const char* name = "c") { return new_column_name_node(name); }
ExprNode* scan() { return new_expr_node(NodeKind::scan); }

// Goes by the stored length and not by the terminator, so a wrong name_length shows in the
// comparison.
std::string name_of(const ExprNode* node) { return std::string(node->name, node->name_length); }

// True if the field holds only NUL bytes from used up to width. An unclean tail would make nodes
// with equal names differ when compared byte by byte, as some tests below do.
bool padded(const char* field, size_t used, size_t width) {
  for (size_t i = used; i < width; ++i) {
    if (field[i] != '\0') return false;
  }
  return true;
}

// --- the name rule -----------------------------------------------------------------

TEST(NameRule, CutsPadsAndStopsAtNul) {
  const std::string long_name(200, 'n');
  // 126 letters and a character of two bytes make 128 bytes. With 127 kept, only the first byte of
  // that character survives.
  std::string utf8(126, 'a');
  utf8 += "\xC3\xA9";  // the cut falls inside this character
  // The length is given because a string built from the literal alone would end at the first NUL.
  const std::string embedded("ab\0cd", 5);
  struct Case {
    const char* text;
    size_t length;
    // Chooses between the two forms of set_node_name. When false, length is not used and the name
    // runs up to its terminator.
    bool explicit_length;
    // The length expected after the cut: at most 127, and less if a NUL comes earlier, even within
    // an explicit length. "ab\0cd" with length 5 keeps 2.
    size_t kept;
  };
  // The lengths 127 and 128 stand on either side of the limit and give the same result. A null
  // text counts as an empty name whatever length comes with it.
  const Case cases[] = {
      {long_name.c_str(), 0, false, 127},
      {long_name.c_str(), 127, true, 127},
      {long_name.c_str(), 128, true, 127},
      {long_name.c_str(), 5, true, 5},
      {nullptr, 0, false, 0},
      {nullptr, 10, true, 0},
      {"", 0, false, 0},
      {"price", 0, false, 5},
      {embedded.data(), 5, true, 2},
      {utf8.c_str(), 0, false, 127},
  };
  for (const Case& c : cases) {
    ExprNode* node = new_expr_node(NodeKind::column_name);
    // Fills the field with a visible byte first. On a fresh node the padding check could pass
    // without the setter having cleared anything.
    std::memset(node->name, 'x', kNameBytes);
    if (c.explicit_length) set_node_name(node, c.text, c.length);
    else set_node_name(node, c.text);
    EXPECT_EQ(node->name_length, c.kept);
    // memcmp must not be given a null pointer, even for zero bytes, and two of the cases have a
    // null text.
    if (c.kept > 0) {
      EXPECT_EQ(std::memcmp(node->name, c.text, c.kept), 0);
    }
    EXPECT_TRUE(padded(node->name, c.kept, kNameBytes));
    free_expr_tree(node);
  }
}

// Applies the same rule to the other places that store a name. A qualifier has a shorter limit of
// 64, while show items and name slots keep 127 like a node.
TEST(NameRule, QualifiersShowItemsEntriesAndSlots) {
  const std::string long_name(200, 'n');
  ExprNode* node = new_qualified_column_node(long_name.c_str(), "col");
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->qualifier_length, 64);
  EXPECT_TRUE(padded(node->qualifier, 64, kQualifierBytes));
  EXPECT_EQ(name_of(node), "col");
  free_expr_tree(node);

  // Both lengths are explicit. The first cuts "orders" to "ord"; the second, 100, goes past the
  // end of "amount", so the name must stop at the terminator after 6 characters.
  node = new_qualified_column_node("orders", 3, "amount", 100);
  EXPECT_EQ(std::string(node->qualifier, node->qualifier_length), "ord");
  EXPECT_EQ(name_of(node), "amount");
  free_expr_tree(node);

  ExprNode* show = new_show_node(nullptr);
  ASSERT_TRUE(show_node_add_item(show, long_name.c_str(), nullptr));
  // An item may have neither a name nor an expression. It still takes a place in the list, with a
  // name of length 0.
  ASSERT_TRUE(show_node_add_item(show, nullptr, nullptr));
  ASSERT_TRUE(show_node_add_item(show, "total: x", 5, nullptr));
  EXPECT_EQ(show->show_items.items[0].name_length, 127);
  EXPECT_TRUE(padded(show->show_items.items[0].name, 127, kNameBytes));
  EXPECT_EQ(show->show_items.items[1].name_length, 0);
  // Read as a C string on purpose: this works only if a NUL follows the five characters that were
  // kept.
  EXPECT_EQ(std::string(show->show_items.items[2].name), "total");
  free_expr_tree(show);

  NameSlot slot;
  // As with the node above, old bytes in the slot must not survive behind the new name.
  std::memset(&slot, 'x', sizeof(slot));
  set_name_slot(&slot, long_name.c_str(), long_name.size());
  EXPECT_EQ(slot.length, 127);
  EXPECT_TRUE(padded(slot.name, 127, kNameBytes));
}

// --- what each builder makes -------------------------------------------------------

TEST(Builders, NodesTheyMake) {
  // Created before the first node so that each allocation of the test is counted.
  CountingHooks hooks;
  struct Case {
    const char* name;
    // A function and not a finished node, so that each node is made, checked and freed alone and
    // the count after it belongs to this case only.
    std::function<ExprNode*()> build;
    NodeKind kind;
    std::function<void(const ExprNode*)> check;
  };
  const std::vector<Case> cases = {
      {"sort",
       [] {
         // The reserved bytes are filled with 9 to show that the builder clears them in its copy
         // instead of taking them over.
         SortKey keys[2] = {{col("a"), 1, {9, 9, 9, 9, 9, 9, 9}}, {col("b"), 0, {}}};
         // The array lives on the stack of this lambda and is gone when it returns, so the node
         // must hold a copy. The key nodes in it are not copied; they pass to the sort.
         return new_sort_node(scan(), 2, keys);
       },
       NodeKind::sort,
       [](const ExprNode* n) {
         // In these lambdas a failed ASSERT leaves only the lambda. It is used where the lines
         // after it would read elements that might not be there.
         ASSERT_EQ(n->sort_keys.count, 2u);
         EXPECT_EQ(n->sort_keys.items[0].descending, 1);
         EXPECT_EQ(n->sort_keys.items[0].reserved[3], 0);
         EXPECT_EQ(name_of(n->sort_keys.items[1].key), "b");
         EXPECT_EQ(n->input->kind, NodeKind::scan);
       }},
      {"distinct", [] { return new_distinct_node(scan(), col()); }, NodeKind::distinct,
       [](const ExprNode* n) {
         EXPECT_NE(n->input, nullptr);
         EXPECT_NE(n->left, nullptr);
       }},
      {"show", [] { return new_show_node(scan()); }, NodeKind::show,
       [](const ExprNode* n) {
         EXPECT_EQ(n->show_items.count, 0u);
         EXPECT_NE(n->input, nullptr);
       }},
      {"pivot without columns", [] { return new_pivot_node(scan(), "region", 0, nullptr); }, NodeKind::pivot,
       [](const ExprNode* n) {
         // No columns together with a null array is a valid pivot. A count of 2 with a null array
         // is refused, as a later test shows.
         EXPECT_EQ(n->pivot_columns.count, 0u);
         EXPECT_EQ(n->pivot_columns.items, nullptr);
         EXPECT_EQ(name_of(n), "region");
         EXPECT_EQ(n->pivot_flags, 0u);
       }},
      {"pivot",
       [] {
         PivotColumn columns[2] = {};
         // The text belongs to the value and passes to the node with it, so the caller has nothing
         // to release after success.
         columns[0].key = owned_text("north");
         std::strcpy(columns[1].label, "s");
         columns[1].label_length = 1;
         return new_pivot_node(scan(), "region", 2, columns);
       },
       NodeKind::pivot,
       [](const ExprNode* n) {
         ASSERT_EQ(n->pivot_columns.count, 2u);
         EXPECT_EQ(std::string(value_bytes(n->pivot_columns.items[0].key), 5), "north");
         EXPECT_EQ(n->pivot_columns.items[1].label_length, 1);
       }},
      {"count", [] { return new_count_node(scan()); }, NodeKind::reduce,
       [](const ExprNode* n) {
         // A count is a reduce with a single entry of function 0 and no argument. An entry made
         // from parts looks the same in these two fields and differs only in parts.count.
         ASSERT_EQ(n->agg_entries.count, 1u);
         const AggEntry& e = n->agg_entries.items[0];
         EXPECT_EQ(e.function, 0);
         EXPECT_EQ(e.argument, nullptr);
         EXPECT_EQ(e.name_length, 0);
         EXPECT_EQ(e.parts.count, 0u);
       }},
      {"agg", [] { return new_agg_node(scan(), 3, col("x")); }, NodeKind::reduce,
       [](const ExprNode* n) {
         ASSERT_EQ(n->agg_entries.count, 1u);
         EXPECT_EQ(n->agg_entries.items[0].function, 3);
         EXPECT_EQ(name_of(n->agg_entries.items[0].argument), "x");
       }},
      {"column 70000", [] { return new_expr_column(70000); }, NodeKind::column_index,
       [](const ExprNode* n) { EXPECT_EQ(n->column, 4464); }},
      {"column -1", [] { return new_expr_column(-1); }, NodeKind::column_index,
       [](const ExprNode* n) { EXPECT_EQ(n->column, 65535); }},
      {"column name", [] { return new_column_name_node("price"); }, NodeKind::column_name,
       [](const ExprNode* n) {
         EXPECT_EQ(name_of(n), "price");
         EXPECT_EQ(n->qualifier_length, 0);
       }},
      {"named", [] { return new_named_expr_node(col(), "label", 3); }, NodeKind::named,
       [](const ExprNode* n) {
         EXPECT_EQ(name_of(n), "lab");
         EXPECT_NE(n->left, nullptr);
       }},
      {"literal", [] { return new_literal_node(id_value(77)); }, NodeKind::literal,
       [](const ExprNode* n) {
         EXPECT_EQ(n->value.kind, ValueKind::row_id);
         EXPECT_EQ(n->value.payload, 77u);
       }},
      {"compare literal", [] { return new_compare_literal_node("price", 3, id_value(5)); }, NodeKind::compare,
       [](const ExprNode* n) {
         // One call makes three nodes: the comparison, a column name on the left and a literal on
         // the right. The value ends up in the literal.
         EXPECT_EQ(n->op, 3);
         EXPECT_EQ(n->left->kind, NodeKind::column_name);
         EXPECT_EQ(name_of(n->left), "price");
         EXPECT_EQ(n->right->kind, NodeKind::literal);
         EXPECT_EQ(n->right->value.payload, 5u);
       }},
      {"and", [] { return new_and_node(col(), col()); }, NodeKind::logical_and,
       [](const ExprNode* n) {
         EXPECT_NE(n->left, nullptr);
         EXPECT_NE(n->right, nullptr);
       }},
      {"is-empty", [] { return new_is_empty_node(col()); }, NodeKind::is_empty,
       [](const ExprNode* n) { EXPECT_NE(n->left, nullptr); }},
      {"in",
       [] {
         // A local array again: the two values are copied into a list of the node.
         Value values[2] = {id_value(1), id_value(2)};
         return new_in_list_node(col(), 2, values);
       },
       NodeKind::in,
       [](const ExprNode* n) {
         ASSERT_EQ(n->values.count, 2u);
         EXPECT_EQ(n->values.items[1].payload, 2u);
         EXPECT_NE(n->left, nullptr);
       }},
      {"either", [] { return new_either_node(col("a"), col("b"), col("c")); }, NodeKind::either,
       [](const ExprNode* n) { EXPECT_EQ(name_of(n->third), "c"); }},
      {"is-value", [] { return new_is_value_node(col()); }, NodeKind::is_value,
       [](const ExprNode* n) { EXPECT_NE(n->left, nullptr); }},
      {"is-blank", [] { return new_is_blank_node(col()); }, NodeKind::is_blank,
       [](const ExprNode* n) { EXPECT_NE(n->left, nullptr); }},
      {"not-blank", [] { return new_not_blank_node(col()); }, NodeKind::not_blank,
       [](const ExprNode* n) { EXPECT_NE(n->left, nullptr); }},
      {"contains", [] { return new_contains_node(col("a"), col("b")); }, NodeKind::contains,
       [](const ExprNode* n) { EXPECT_EQ(name_of(n->right), "b"); }},
      {"like", [] { return new_like_node(col(), col(), 2); }, NodeKind::like,
       [](const ExprNode* n) { EXPECT_EQ(n->flags, 2u); }},
      {"call ex", [] { return new_call_node_ex(9, col(), col(), nullptr, 4); }, NodeKind::call,
       [](const ExprNode* n) {
         EXPECT_EQ(n->function, 9);
         EXPECT_EQ(n->flags, 4u);
         EXPECT_EQ(n->third, nullptr);
       }},
      {"call", [] { return new_call_node(23, col(), col(), col()); }, NodeKind::call,
       [](const ExprNode* n) {
         EXPECT_EQ(n->function, 23);
         EXPECT_EQ(n->flags, 0u);
         EXPECT_NE(n->third, nullptr);
       }},
      {"call list",
       [] {
         // A null in the middle is an argument left out. It must keep its place, or the third
         // argument would move to the second.
         ExprNode* args[3] = {col("a"), nullptr, col("c")};
         return new_call_node_list(36, 3, args);
       },
       NodeKind::call,
       [](const ExprNode* n) {
         ASSERT_EQ(n->args.count, 3u);
         EXPECT_EQ(n->args.items[1], nullptr);
         EXPECT_EQ(name_of(n->args.items[2]), "c");
         EXPECT_EQ(n->function, 36);
       }},
      {"mask", [] { return new_mask_call_node(col(), nullptr, col(), 6); }, NodeKind::call,
       [](const ExprNode* n) {
         // A mask is no kind of its own but a call with function 19. The operand left out stays
         // null in right.
         EXPECT_EQ(n->function, 19);
         EXPECT_EQ(n->flags, 6u);
         EXPECT_EQ(n->right, nullptr);
       }},
      {"semi-join", [] { return new_semi_join_node(scan(), "orders", nullptr, 3); }, NodeKind::semi_join,
       [](const ExprNode* n) {
         // The condition may be null, unlike the input and the name, which the next test shows to
         // be required.
         EXPECT_EQ(name_of(n), "orders");
         EXPECT_EQ(n->flags, 3u);
         EXPECT_EQ(n->left, nullptr);
       }},
      {"attach", [] { return new_attach_node(scan(), 0xFFFE, col(), col(), 2, 1); }, NodeKind::attach,
       [](const ExprNode* n) {
         // The cast compares the 16 bits of the table number whatever the sign of the field.
         // 0xFFFE would be negative in a signed one.
         EXPECT_EQ(static_cast<uint16_t>(n->table), 0xFFFE);
         EXPECT_EQ(n->op, 2);
         EXPECT_EQ(n->flags, 1u);
         // The first pair of operands sits in left and right. This list holds only further pairs,
         // added by attach_node_add_key.
         EXPECT_EQ(n->attach_keys.count, 0u);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExprNode* node = c.build();
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->kind, c.kind);
    // A node has one size whatever its kind. The snapshots in the tests below rely on it when they
    // copy kExprNodeBytes from any node.
    EXPECT_EQ(ast_block_size(node), kExprNodeBytes);
    c.check(node);
    free_expr_tree(node);
    // Checked after each case: bytes left here mean that the builder did not take over an argument
    // or that freeing the tree missed one.
    EXPECT_EQ(hooks.outstanding(), 0u);
  }
}

// --- refusals: missing or out-of-range arguments -----------------------------------

TEST(Builders, RefuseMissingArguments) {
  CountingHooks hooks;
  // The same two nodes serve each case. This works because a refusing builder neither keeps nor
  // frees its arguments; if one did free them, the next case would use dead memory.
  ExprNode* operand = col();
  ExprNode* input = scan();
  SortKey key{operand, 0, {}};
  Value value = id_value(1);
  struct Case {
    const char* name;
    std::function<ExprNode*()> build;
  };
  // The case with 65536 values passes the address of a single one. The count, one above the limit
  // of 65535, must therefore be refused before the array is read.
  const Case cases[] = {
      {"sort of no keys", [&] { return new_sort_node(input, 0, &key); }},
      {"sort without key array", [&] { return new_sort_node(input, 1, nullptr); }},
      {"in without operand", [&] { return new_in_list_node(nullptr, 1, &value); }},
      {"in of no values", [&] { return new_in_list_node(operand, 0, &value); }},
      {"in of too many values", [&] { return new_in_list_node(operand, 65536, &value); }},
      {"call list of no arguments", [&] { return new_call_node_list(1, 0, &operand); }},
      {"semi-join without input", [&] { return new_semi_join_node(nullptr, "t", operand, 0); }},
      {"semi-join without name", [&] { return new_semi_join_node(input, nullptr, operand, 0); }},
      {"attach without input", [&] { return new_attach_node(nullptr, 0, operand, operand, 0, 0); }},
      {"attach without left", [&] { return new_attach_node(input, 0, nullptr, operand, 0, 0); }},
      {"attach without right", [&] { return new_attach_node(input, 0, operand, nullptr, 0, 0); }},
      {"attach of op 7", [&] { return new_attach_node(input, 0, operand, operand, 7, 0); }},
      {"compare of op 7", [&] { return new_compare_literal_node("a", 7, value); }},
      {"pivot without column array", [&] { return new_pivot_node(input, "p", 2, nullptr); }},
  };
  // Not zero: the operand and the input are already allocated. Each refusal must bring the count
  // back to this level, so a node made before the check of the arguments has to be released again.
  const uint64_t outstanding = hooks.outstanding();
  for (const Case& c : cases) {
    EXPECT_EQ(c.build(), nullptr) << c.name;
    EXPECT_EQ(hooks.outstanding(), outstanding) << c.name;
  }
  free_expr_tree(operand);
  free_expr_tree(input);
  EXPECT_EQ(hooks.outstanding(), 0u);
}

// Each append must return false and leave its target untouched, either because the node is of the
// wrong kind or null, or because a required part is missing or out of range.
TEST(Appenders, RefuseWrongNodesAndMissingParts) {
  CountingHooks hooks;
  ExprNode* show = new_show_node(nullptr);
  // A count has one entry, so in the case with a null name only the name is wrong. The reduce on
  // the next line has no entry at all and tests naming when there is nothing to name.
  ExprNode* reduce = new_count_node(nullptr);
  ExprNode* bare_reduce = new_expr_node(NodeKind::reduce);
  ExprNode* choose = new_expr_node(NodeKind::choose);
  ExprNode* match = new_expr_node(NodeKind::match);
  ExprNode* attach = new_attach_node(scan(), 0, col(), col(), 0, 0);
  ExprNode* other = new_expr_node(NodeKind::where);
  ExprNode* arg = col();
  // One more than the 48 parts an entry may have, so the case with 49 really has that many
  // elements.
  AggPart parts[49] = {};
  Value value = id_value(3);
  struct Case {
    const char* name;
    std::function<bool()> append;
  };
  const Case cases[] = {
      {"show item on a where", [&] { return show_node_add_item(other, "x", arg); }},
      {"show item on null", [&] { return show_node_add_item(nullptr, "x", arg); }},
      {"group key on a show", [&] { return reduce_node_add_group_key(show, arg); }},
      {"null group key", [&] { return reduce_node_add_group_key(reduce, nullptr); }},
      {"entry on a show", [&] { return reduce_node_add_entry(show, 1, arg); }},
      {"0 parts", [&] { return reduce_node_add_entries(reduce, 0, parts); }},
      {"49 parts", [&] { return reduce_node_add_entries(reduce, 49, parts); }},
      {"parts on a show", [&] { return reduce_node_add_entries(show, 1, parts); }},
      {"name without entries", [&] { return reduce_node_set_entry_name(bare_reduce, "n"); }},
      {"null entry name", [&] { return reduce_node_set_entry_name(reduce, nullptr); }},
      {"entry name on a show", [&] { return reduce_node_set_entry_name(show, "n"); }},
      {"choose arg on a where", [&] { return choose_node_add_arg(other, arg); }},
      {"null choose arg", [&] { return choose_node_add_arg(choose, nullptr); }},
      {"arm on a where", [&] { return match_node_add_arm(other, value, arg); }},
      {"arm without result", [&] { return match_node_add_arm(match, value, nullptr); }},
      {"attach key on a where", [&] { return attach_node_add_key(other, 0, arg, arg); }},
      {"attach key without left", [&] { return attach_node_add_key(attach, 0, nullptr, arg); }},
      {"attach key without right", [&] { return attach_node_add_key(attach, 0, arg, nullptr); }},
      {"attach key of op 9", [&] { return attach_node_add_key(attach, 9, arg, arg); }},
      {"arg on null", [&] { return node_add_arg(nullptr, arg); }},
      {"values on null", [&] { return node_append_values(nullptr, 1, &value, true); }},
      {"no values", [&] { return node_append_values(other, 0, &value, true); }},
      {"no value array", [&] { return node_append_values(other, 1, nullptr, false); }},
  };
  std::vector<ExprNode*> nodes = {show, reduce, bare_reduce, choose, match, attach, other};
  // Raw copies of the node blocks. They show a changed count, list pointer or flag without naming
  // each field, but do not cover the contents of the lists, which are separate blocks.
  std::vector<std::vector<unsigned char>> before;
  for (ExprNode* n : nodes) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(n);
    before.emplace_back(bytes, bytes + kExprNodeBytes);
  }
  const uint64_t outstanding = hooks.outstanding();
  for (const Case& c : cases) {
    EXPECT_FALSE(c.append()) << c.name;
    EXPECT_EQ(hooks.outstanding(), outstanding) << c.name;
  }
  for (size_t i = 0; i < nodes.size(); ++i) {
    EXPECT_EQ(std::memcmp(before[i].data(), nodes[i], kExprNodeBytes), 0) << i;
    free_expr_tree(nodes[i]);
  }
  // Freed once and by the test, because no node took it. Had an append kept it in spite of
  // returning false, this would free it a second time.
  free_expr_tree(arg);
  EXPECT_EQ(hooks.outstanding(), 0u);
}

// --- refusals: memory ---------------------------------------------------------------

// Each scenario makes its arguments, calls one builder with the n-th allocation
// from then on refused, and frees whatever it then owns: the result when the
// builder succeeded, its own arguments when it failed. Nothing may be left.
struct Scenario {
  const char* name;
  // Gets the hooks and the number n, and returns true once the builder succeeded, which tells the
  // loop that n is past its last allocation.
  std::function<bool(CountingHooks&, uint64_t)> run;
};

// Arms the refusal just for the call of the builder. The arguments are made before it and freed
// after it, so their allocations neither fail nor count towards n.
template <typename Build>
ExprNode* under_refusal(CountingHooks& hooks, uint64_t n, Build&& build) {
  hooks.refuse_at(n);
  ExprNode* node = build();
  // 0 switches the refusal off. Without this a later allocation could be hit if the builder made
  // fewer than n.
  hooks.refuse_at(0);
  return node;
}

// Releases what the test owns after the call. A finished node already owns the arguments, so
// freeing both would release them twice.
bool finish(ExprNode* built, std::initializer_list<ExprNode*> arguments) {
  if (built != nullptr) {
    free_expr_tree(built);
    return true;
  }
  for (ExprNode* a : arguments) free_expr_tree(a);
  return false;
}

// Repeats each scenario with the first, second, third and so on allocation refused until the
// builder gets through. This visits each point of failure without having to know how many
// allocations a builder makes.
TEST(Builders, RefusedMemoryLeavesArgumentsWithTheCaller) {
  const std::vector<Scenario> scenarios = {
      {"sort",
       [](CountingHooks& h, uint64_t n) {
         ExprNode* in = scan();
         SortKey keys[1] = {{col(), 1, {}}};
         return finish(under_refusal(h, n, [&] { return new_sort_node(in, 1, keys); }), {in, keys[0].key});
       }},
      {"pivot",
       [](CountingHooks& h, uint64_t n) {
         ExprNode* in = scan();
         PivotColumn columns[1] = {};
         columns[0].key = owned_text("k");
         ExprNode* built = under_refusal(h, n, [&] { return new_pivot_node(in, "p", 1, columns); });
         // finish takes nodes only, so a value with its own text must be released here, and only
         // on failure; after success it belongs to the pivot.
         if (built == nullptr) free_values(1, &columns[0].key);
         return finish(built, {in});
       }},
      {"count",
       [](CountingHooks& h, uint64_t n) {
         ExprNode* in = scan();
         return finish(under_refusal(h, n, [&] { return new_count_node(in); }), {in});
       }},
      {"agg",
       [](CountingHooks& h, uint64_t n) {
         ExprNode* in = scan();
         ExprNode* a = col();
         return finish(under_refusal(h, n, [&] { return new_agg_node(in, 2, a); }), {in, a});
       }},
      {"literal",
       [](CountingHooks& h, uint64_t n) {
         Value v = owned_text("literal");
         ExprNode* built = under_refusal(h, n, [&] { return new_literal_node(v); });
         if (built == nullptr) free_values(1, &v);
         return finish(built, {});
       }},
      {"compare literal",
       [](CountingHooks& h, uint64_t n) {
         Value v = owned_text("value");
         ExprNode* built = under_refusal(h, n, [&] { return new_compare_literal_node("c", 0, v); });
         if (built == nullptr) {
           // The builder makes several nodes, and a late one may fail after the value was placed
           // in an earlier one. Reading the text proves that undoing the earlier steps did not
           // release it.
           EXPECT_EQ(std::string(value_bytes(v), 5), "value");
           free_values(1, &v);
         }
         return finish(built, {});
       }},
      {"in",
       [](CountingHooks& h, uint64_t n) {
         ExprNode* a = col();
         Value values[2] = {owned_text("x"), id_value(1)};
         ExprNode* built = under_refusal(h, n, [&] { return new_in_list_node(a, 2, values); });
         if (built == nullptr) free_values(2, values);
         return finish(built, {a});
       }},
      {"call list",
       [](CountingHooks& h, uint64_t n) {
         ExprNode* args[2] = {col(), col()};
         return finish(under_refusal(h, n, [&] { return new_call_node_list(35, 2, args); }), {args[0], args[1]});
       }},
      {"either",
       [](CountingHooks& h, uint64_t n) {
         ExprNode *a = col(), *b = col(), *c = col();
         return finish(under_refusal(h, n, [&] { return new_either_node(a, b, c); }), {a, b, c});
       }},
      {"semi-join",
       [](CountingHooks& h, uint64_t n) {
         ExprNode *in = scan(), *c = col();
         return finish(under_refusal(h, n, [&] { return new_semi_join_node(in, "t", c, 1); }), {in, c});
       }},
      {"attach",
       [](CountingHooks& h, uint64_t n) {
         ExprNode *in = scan(), *l = col(), *r = col();
         return finish(under_refusal(h, n, [&] { return new_attach_node(in, 1, l, r, 0, 0); }), {in, l, r});
       }},
  };
  for (const Scenario& s : scenarios) {
    SCOPED_TRACE(s.name);
    CountingHooks hooks;
    bool built = false;
    uint64_t n = 1;
    // The limit of 100 ends the loop if a builder never succeeds; the check of built after it then
    // reports that.
    for (; !built && n < 100; ++n) {
      built = s.run(hooks, n);
      ASSERT_EQ(hooks.outstanding(), 0u) << "refused allocation " << n;
    }
    EXPECT_TRUE(built);
    // n is raised once more after the successful run. A builder with one allocation fails at 1,
    // succeeds at 2 and leaves 3. A result of 2 would mean success on the first run, so that no
    // refusal was tested.
    EXPECT_GT(n, 2u) << "the first allocation must be able to fail";
  }
}

// Growing a list takes a new block. If that fails, the old list, its count and the other fields of
// the node must remain, and the new element stays with the caller.
TEST(Appenders, RefusedMemoryLeavesTheNodeUnchanged) {
  CountingHooks hooks;
  ExprNode* reduce = new_count_node(scan());
  ExprNode* show = new_show_node(nullptr);
  ExprNode* match = new_expr_node(NodeKind::match);
  ExprNode* attach = new_attach_node(scan(), 0, col(), col(), 0, 0);
  ExprNode* call = new_call_node(1, nullptr, nullptr, nullptr);
  ExprNode* choose = new_expr_node(NodeKind::choose);
  // Gives this list and the next one an element beforehand, so that failure is also tested on a
  // list that already exists and not only on the first append.
  ASSERT_TRUE(show_node_add_item(show, "first", col()));
  ASSERT_TRUE(node_add_arg(choose, col()));
  ExprNode* arg = col();
  Value value = owned_text("pattern");
  AggPart parts[2] = {};
  parts[0].op = 2;
  parts[1].operand = arg;

  // Each appender takes one block, except entries: the parts first, then the
  // entry list (refusing that one must give the parts block back).
  struct Case {
    const char* name;
    std::function<bool()> append;
    ExprNode* node;
    // How many allocations the append makes, and so how many points of failure the loop below has
    // to try.
    uint64_t allocations;
  };
  // The cases share arg, and the attach key even passes it as both sides. That is possible only
  // because each append fails; after a success the node would be freed more than once.
  const Case cases[] = {
      {"show item", [&] { return show_node_add_item(show, "x", arg); }, show, 1},
      {"group key", [&] { return reduce_node_add_group_key(reduce, arg); }, reduce, 1},
      {"entry", [&] { return reduce_node_add_entry(reduce, 1, arg); }, reduce, 1},
      {"entries", [&] { return reduce_node_add_entries(reduce, 2, parts); }, reduce, 2},
      {"choose arg", [&] { return choose_node_add_arg(choose, arg); }, choose, 1},
      {"arm", [&] { return match_node_add_arm(match, value, arg); }, match, 1},
      {"attach key", [&] { return attach_node_add_key(attach, 1, arg, arg); }, attach, 1},
      {"arg", [&] { return node_add_arg(call, arg); }, call, 1},
      {"values", [&] { return node_append_values(call, 1, &value, true); }, call, 1},
      {"replacing values", [&] { return node_append_values(call, 1, &value, false); }, call, 1},
  };
  for (const Case& c : cases) {
    for (uint64_t n = 1; n <= c.allocations; ++n) {
      std::vector<unsigned char> before(kExprNodeBytes);
      std::memcpy(before.data(), c.node, kExprNodeBytes);
      // Taken anew for each n, so that a failure is reported for the call that caused it.
      const uint64_t outstanding = hooks.outstanding();
      hooks.refuse_at(n);
      EXPECT_FALSE(c.append()) << c.name << " " << n;
      hooks.refuse_at(0);
      EXPECT_EQ(std::memcmp(before.data(), c.node, kExprNodeBytes), 0) << c.name << " " << n;
      EXPECT_EQ(hooks.outstanding(), outstanding) << c.name << " " << n;
    }
  }
  for (ExprNode* n : {reduce, show, match, attach, call, choose}) free_expr_tree(n);
  free_expr_tree(arg);
  free_values(1, &value);
  EXPECT_EQ(hooks.outstanding(), 0u);
}

// --- the 65535 cap ------------------------------------------------------------------

template <typename T>
void fill_list(NodeList<T>& list) {
  // Comes from ast_alloc because free_expr_tree will release it as a list of the node. Filling the
  // list directly avoids 65535 appends, each of which would take a new block.
  list.items = static_cast<T*>(ast_alloc(kMaxListCount * sizeof(T)));
  // Zeroed elements have null pointers, so freeing the tree finds nothing to release inside them.
  std::memset(static_cast<void*>(list.items), 0, kMaxListCount * sizeof(T));
  list.count = kMaxListCount;
}

// Each list is filled to its limit, and one more element must be refused without a change of the
// count or the memory. The limit holds per list: the call node has both its arguments and its
// values full.
TEST(Appenders, AFullListRefusesTheNextElement) {
  CountingHooks hooks;
  ExprNode* show = new_show_node(nullptr);
  fill_list(show->show_items);
  ExprNode* reduce = new_expr_node(NodeKind::reduce);
  fill_list(reduce->group_keys);
  fill_list(reduce->agg_entries);
  ExprNode* choose = new_expr_node(NodeKind::choose);
  fill_list(choose->args);
  ExprNode* match = new_expr_node(NodeKind::match);
  fill_list(match->arms);
  ExprNode* attach = new_attach_node(scan(), 0, col(), col(), 0, 0);
  fill_list(attach->attach_keys);
  ExprNode* call = new_call_node(1, nullptr, nullptr, nullptr);
  fill_list(call->args);
  fill_list(call->values);
  ExprNode* arg = col();
  Value value = id_value(1);
  AggPart part{};

  const struct {
    const char* name;
    std::function<bool()> append;
  } cases[] = {
      {"show item", [&] { return show_node_add_item(show, "x", arg); }},
      {"group key", [&] { return reduce_node_add_group_key(reduce, arg); }},
      {"entry", [&] { return reduce_node_add_entry(reduce, 1, arg); }},
      {"entries", [&] { return reduce_node_add_entries(reduce, 1, &part); }},
      {"choose arg", [&] { return choose_node_add_arg(choose, arg); }},
      {"arm", [&] { return match_node_add_arm(match, value, arg); }},
      {"attach key", [&] { return attach_node_add_key(attach, 0, arg, arg); }},
      {"arg", [&] { return node_add_arg(call, arg); }},
      {"value", [&] { return node_append_values(call, 1, &value, true); }},
  };
  // For entries this also shows that a block made for the parts is not left behind when the entry
  // list turns out to be full.
  const uint64_t outstanding = hooks.outstanding();
  for (const auto& c : cases) {
    EXPECT_FALSE(c.append()) << c.name;
    EXPECT_EQ(hooks.outstanding(), outstanding) << c.name;
  }
  EXPECT_EQ(show->show_items.count, kMaxListCount);
  EXPECT_EQ(call->values.count, kMaxListCount);
  // arg can be freed in the same loop as the nodes because none of them accepted it.
  for (ExprNode* n : {show, reduce, choose, match, attach, call, arg}) free_expr_tree(n);
  EXPECT_EQ(hooks.outstanding(), 0u);
}

// --- reduce entries -----------------------------------------------------------------

TEST(Appenders, ReduceEntriesAndTheirNames) {
  CountingHooks hooks;
  ExprNode* reduce = new_count_node(scan());
  ASSERT_TRUE(reduce_node_add_entry(reduce, 5, col("x")));
  // The name goes to the entry added last. The first entry stays unnamed, as the next check shows,
  // so a name must be set before another entry is added.
  ASSERT_TRUE(reduce_node_set_entry_name(reduce, "second"));
  EXPECT_EQ(reduce->agg_entries.items[0].name_length, 0);
  EXPECT_EQ(std::string(reduce->agg_entries.items[1].name), "second");
  EXPECT_EQ(reduce->agg_entries.items[1].function, 5);

  AggPart parts[3] = {};
  parts[0].op = 0;
  parts[0].function = 4;
  parts[0].operand = col("a");
  parts[1].op = 1;
  parts[2].op = 5;
  ASSERT_TRUE(reduce_node_add_entries(reduce, 3, parts));
  // Points into the list, so it is used up to the naming below and not after the next append,
  // which may move the entries to a new block.
  const AggEntry& entry = reduce->agg_entries.items[2];
  // An entry with parts leaves its own function and argument at zero and null; what it computes
  // stands in the parts.
  EXPECT_EQ(entry.function, 0);
  EXPECT_EQ(entry.argument, nullptr);
  EXPECT_EQ(entry.name_length, 0);
  ASSERT_EQ(entry.parts.count, 3u);
  // The array was copied, so the caller may drop its own. The operand in it is still the same
  // node, as the pointer check below shows, and now belongs to the entry.
  EXPECT_NE(entry.parts.items, parts);
  EXPECT_EQ(entry.parts.items[2].op, 5);
  EXPECT_EQ(entry.parts.items[0].operand, parts[0].operand);
  ASSERT_TRUE(reduce_node_set_entry_name(reduce, "m", 1));
  EXPECT_EQ(std::string(entry.name), "m");

  // 48 is the most that is accepted. The parts are all zero, so parts without an operand are
  // valid.
  AggPart max_parts[48] = {};
  EXPECT_TRUE(reduce_node_add_entries(reduce, 48, max_parts));
  ASSERT_TRUE(reduce_node_add_group_key(reduce, col("g")));
  EXPECT_EQ(reduce->group_keys.count, 1u);
  free_expr_tree(reduce);
  EXPECT_EQ(hooks.outstanding(), 0u);
}

// --- values lists -------------------------------------------------------------------

TEST(Appenders, AppendOrReplaceValues) {
  CountingHooks hooks;
  ExprNode* node = new_call_node(20, nullptr, nullptr, nullptr);
  // Five short of the limit, so that six more make 65536. They are refused as a whole; the list
  // does not take the five that would fit.
  std::vector<Value> many(65530, id_value(9));
  ASSERT_TRUE(node_append_values(node, many.size(), many.data(), true));
  Value six[6] = {owned_text("a"), owned_text("b"), id_value(1), id_value(2), id_value(3), id_value(4)};
  const uint64_t outstanding = hooks.outstanding();
  EXPECT_FALSE(node_append_values(node, 6, six, true));
  EXPECT_EQ(node->values.count, 65530u);
  EXPECT_EQ(hooks.outstanding(), outstanding);

  // Replacing: the list becomes the six (the texts moved in, not copied).
  ASSERT_TRUE(node_append_values(node, 6, six, false));
  EXPECT_EQ(node->values.count, 6u);
  // The same pointer means that the text now belongs to the list. The caller must not free its
  // array of values after this.
  EXPECT_EQ(node->values.items[0].data, six[0].data);
  // The large block is given back and one for six values takes its place. The two texts do not
  // appear in the sum because they were outstanding before and still are.
  EXPECT_EQ(hooks.outstanding(), outstanding - 65530 * sizeof(Value) + 6 * sizeof(Value));

  // Replacing again gives back the owned texts of the replaced values.
  Value one = id_value(5);
  const uint64_t released = hooks.counts().released;
  ASSERT_TRUE(node_append_values(node, 1, &one, false));
  // One byte each for "a" and "b" plus the block of six values. The four ids own nothing and add
  // nothing.
  EXPECT_EQ(hooks.counts().released - released, 2 + 6 * sizeof(Value));
  Value more[2] = {owned_text("c"), id_value(6)};
  ASSERT_TRUE(node_append_values(node, 2, more, true));
  ASSERT_EQ(node->values.count, 3u);
  // Appending keeps the earlier value in front: the list is now 5, "c", 6.
  EXPECT_EQ(node->values.items[0].payload, 5u);
  EXPECT_EQ(std::string(value_bytes(node->values.items[1]), 1), "c");
  free_expr_tree(node);
  EXPECT_EQ(hooks.outstanding(), 0u);
}

// --- whole trees ----------------------------------------------------------------------

TEST(Builders, AShowBuiltFromBuildersIsFreedCompletely) {
  CountingHooks hooks;
  ExprNode* where = new_expr_node(NodeKind::where);
  where->input = scan();
  where->left = new_and_node(new_compare_literal_node("price", 2, id_value(10)),
                             new_compare_literal_node("name", 0, owned_text("bob")));
  ExprNode* show = new_show_node(where);
  ASSERT_TRUE(show_node_add_item(show, "p", col("price")));
  ASSERT_TRUE(show_node_add_item(show, "up", new_call_node(1, col("name"), nullptr, nullptr)));
  ExprNode* choose = new_expr_node(NodeKind::choose);
  ASSERT_TRUE(choose_node_add_arg(choose, col("a")));
  ASSERT_TRUE(choose_node_add_arg(choose, new_literal_node(owned_text("fallback"))));
  ASSERT_TRUE(show_node_add_item(show, "c", choose));
  ExprNode* match = new_expr_node(NodeKind::match);
  ASSERT_TRUE(match_node_add_arm(match, owned_text("x"), new_literal_node(id_value(1))));
  // Set directly on the field instead of through an appender. It belongs to the node all the same
  // and is released with it.
  match->third = new_literal_node(id_value(0));
  ASSERT_TRUE(show_node_add_item(show, "m", match));
  ExprNode* attach = new_attach_node(show, 2, col("a"), col("b"), 0, 1);
  ASSERT_TRUE(attach_node_add_key(attach, 4, col("c"), col("d")));
  SortKey keys[1] = {{col("p"), 1, {}}};
  ExprNode* sort = new_sort_node(attach, 1, keys);
  ASSERT_NE(sort, nullptr);
  // The tree has 26 nodes, since each comparison counts for three, and its lists come on top. The
  // check makes sure that the zero at the end is not reached simply because nothing was counted.
  EXPECT_GT(hooks.outstanding(), 20 * kExprNodeBytes);

  ExprNode* copy = clone_expr_tree(sort);
  ASSERT_NE(copy, nullptr);
  // The source tree goes first. Nodes or texts shared with the copy would then be dead when the
  // copy is read, or be released twice at the end.
  free_expr_tree(sort);
  // From the sort to the attach, then to the show.
  const ExprNode* copied_show = copy->input->input;
  ASSERT_EQ(copied_show->show_items.count, 4u);
  EXPECT_EQ(std::string(copied_show->show_items.items[3].name), "m");
  free_expr_tree(copy);
  EXPECT_EQ(hooks.outstanding(), 0u);
}

}  // namespace
}  // namespace zeq
