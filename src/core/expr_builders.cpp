/*
 * Builds the nodes of a query tree and grows the lists they hold. Builders check their arguments
 * first, then take a node from new_expr_node, then any list block, and store the caller's pointers
 * last, so a failure can drop the new blocks without touching a subtree. Appenders check the
 * node's kind, fill a zeroed element on the stack and pass it to append_element, which copies it
 * into the list. Texts go through set_name_field, which cuts and pads them. Copies are shallow:
 * subtrees and owned bytes change hands, they are not duplicated.
 */
#include "core/expr_builders.h"

#include <cstring>

#include "core/ast_alloc.h"

namespace zeq {
namespace {

// Highest operator number accepted by the compare and attach functions. The range check relies on
// like being the last comparison, so an operator added after it is refused until this changes.
constexpr uint8_t kMaxCompareOp = static_cast<uint8_t>(CompareOp::like);

bool is_kind(const ExprNode* node, NodeKind kind) { return node != nullptr && node->kind == kind; }

// A block holding a copy of the count elements, or null when refused.
template <typename T>
T* copy_elements(uint64_t count, const T* elements) {
  // A count of 0 is refused too, so null does not always mean that memory ran out; a caller for
  // which an empty list is valid must skip the call.
  if (count == 0 || count > kMaxListCount || elements == nullptr) return nullptr;
  auto* block = static_cast<T*>(ast_alloc(count * sizeof(T)));
  if (block == nullptr) return nullptr;
  // The bytes are copied as they are, so pointers inside the elements are afterwards shared with
  // the source. Only one side may free what they point to, while the source array itself stays
  // with the caller.
  std::memcpy(static_cast<void*>(block), elements, count * sizeof(T));
  return block;
}

// Appends one element. A list's block may hold more elements than its count
// (the capacity is the block's size), so that a list of n elements is built
// with O(n) copying: the block doubles when it is full. Freeing and cloning
// go by the count alone.
template <typename T>
bool append_element(NodeList<T>& list, const T& element) {
  // Without a block the list counts as empty, whatever its count field says.
  const uint64_t count = list.items != nullptr ? list.count : 0;
  if (count >= kMaxListCount) return false;
  const uint64_t capacity = ast_block_size(list.items) / sizeof(T);
  if (count >= capacity) {
    // Sizes run 1, 2, 4 and so on; a list built as an exact block of 3 grows to 6. Doubling 32768
    // would give 65536, so the cap below brings it to 65535.
    uint64_t grown = count == 0 ? 1 : count * 2;
    if (grown > kMaxListCount) grown = kMaxListCount;
    auto* block = static_cast<T*>(ast_realloc(list.items, grown * sizeof(T)));
    // The list is written only after this check, so its pointer and count stay as they were when
    // the allocation is refused.
    if (block == nullptr) return false;
    list.items = block;
  }
  std::memcpy(static_cast<void*>(list.items + count), &element, sizeof(T));
  list.count = count + 1;
  return true;
}

// Gives a list element whose unset fields are zero or null. The appenders rely on this, since they
// fill only some fields before the element is copied bytewise into a list.
template <typename T>
T zeroed() {
  T element;
  std::memset(static_cast<void*>(&element), 0, sizeof(T));
  return element;
}

// A node that takes up to three operands.
ExprNode* new_operand_node(NodeKind kind, ExprNode* left, ExprNode* right, ExprNode* third) {
  ExprNode* node = new_expr_node(kind);
  if (node == nullptr) return nullptr;
  node->left = left;
  node->right = right;
  node->third = third;
  return node;
}

// The entry block is made before the input is attached, so the failure path frees the bare node
// alone and leaves input and argument to the caller. The block holds exactly one entry;
// reduce_node_add_entry can grow it later.
ExprNode* new_reduce_with_entry(ExprNode* input, uint8_t function, ExprNode* argument) {
  ExprNode* node = new_expr_node(NodeKind::reduce);
  if (node == nullptr) return nullptr;
  AggEntry entry = zeroed<AggEntry>();
  entry.function = function;
  entry.argument = argument;
  AggEntry* block = copy_elements<AggEntry>(1, &entry);
  if (block == nullptr) {
    ast_free(node);
    return nullptr;
  }
  node->input = input;
  node->agg_entries = {1, block};
  return node;
}

// Looks for the NUL within limit bytes only, so an unterminated text is not read past them. With
// limit 127, "abc" gives 3, and a text with no NUL in its first 127 bytes gives 127.
size_t text_length(const char* text, size_t limit) {
  if (text == nullptr) return 0;
  const void* nul = std::memchr(text, '\0', limit);
  return nul != nullptr ? static_cast<size_t>(static_cast<const char*>(nul) - text) : limit;
}

}  // namespace

void set_name_field(char* field, size_t field_bytes, uint16_t* length_field, const char* text, size_t length) {
  if (field == nullptr || field_bytes == 0) return;
  // One byte is held back for the terminator. In a 128-byte field a 200-byte text keeps 127 bytes,
  // and the memset below still has one byte to clear.
  const size_t cap = field_bytes - 1;
  const size_t kept = text_length(text, length < cap ? length : cap);
  if (kept > 0) std::memcpy(field, text, kept);
  // Clears the whole tail, so a shorter name written over a longer one leaves none of the old
  // bytes behind.
  std::memset(field + kept, 0, field_bytes - kept);
  if (length_field != nullptr) *length_field = static_cast<uint16_t>(kept);
}

void set_name_field(char* field, size_t field_bytes, uint16_t* length_field, const char* text) {
  // Only the bytes that can be kept are read, so the text need not end within them.
  set_name_field(field, field_bytes, length_field, text, field_bytes);
}

// A null node is ignored, which lets a caller name a node without checking it first.
void set_node_name(ExprNode* node, const char* text) {
  if (node != nullptr) set_name_field(node->name, kNameBytes, &node->name_length, text);
}

void set_node_name(ExprNode* node, const char* text, size_t length) {
  if (node != nullptr) set_name_field(node->name, kNameBytes, &node->name_length, text, length);
}

void set_node_qualifier(ExprNode* node, const char* text) {
  if (node != nullptr) set_name_field(node->qualifier, kQualifierBytes, &node->qualifier_length, text);
}

void set_node_qualifier(ExprNode* node, const char* text, size_t length) {
  if (node != nullptr) set_name_field(node->qualifier, kQualifierBytes, &node->qualifier_length, text, length);
}

void set_name_slot(NameSlot* slot, const char* text, size_t length) {
  if (slot != nullptr) set_name_field(slot->name, kNameBytes, &slot->length, text, length);
}

// --- pipeline stages ---------------------------------------------------------------

ExprNode* new_sort_node(ExprNode* input, uint64_t count, const SortKey* keys) {
  if (count == 0 || count > kMaxListCount || keys == nullptr) return nullptr;
  ExprNode* node = new_expr_node(NodeKind::sort);
  if (node == nullptr) return nullptr;
  SortKey* block = copy_elements(count, keys);
  if (block == nullptr) {
    ast_free(node);
    return nullptr;
  }
  // Clears the reserved bytes in the copy, so whatever the caller's array held there does not
  // enter the tree; the caller's keys are left untouched.
  for (uint64_t i = 0; i < count; ++i) std::memset(block[i].reserved, 0, sizeof(block[i].reserved));
  node->input = input;
  node->sort_keys = {count, block};
  return node;
}

// The key is kept in left and may be null, which is stored as it is.
ExprNode* new_distinct_node(ExprNode* input, ExprNode* key) {
  ExprNode* node = new_expr_node(NodeKind::distinct);
  if (node == nullptr) return nullptr;
  node->input = input;
  node->left = key;
  return node;
}

ExprNode* new_show_node(ExprNode* input) {
  ExprNode* node = new_expr_node(NodeKind::show);
  if (node == nullptr) return nullptr;
  node->input = input;
  return node;
}

ExprNode* new_pivot_node(ExprNode* input, const char* name, size_t name_length, uint64_t count,
                         const PivotColumn* columns) {
  // Unlike a sort, a pivot may have no columns; the columns pointer is then ignored.
  if (count > kMaxListCount || (count > 0 && columns == nullptr)) return nullptr;
  ExprNode* node = new_expr_node(NodeKind::pivot);
  if (node == nullptr) return nullptr;
  // copy_elements answers null for a count of 0, which would look like a failed allocation here.
  // Skipping it leaves the list as the zero-filled node has it: no block, count 0.
  if (count > 0) {
    PivotColumn* block = copy_elements(count, columns);
    if (block == nullptr) {
      ast_free(node);
      return nullptr;
    }
    node->pivot_columns = {count, block};
  }
  node->input = input;
  set_node_name(node, name, name_length);
  return node;
}

ExprNode* new_pivot_node(ExprNode* input, const char* name, uint64_t count, const PivotColumn* columns) {
  // kNameBytes is one more than a name can keep, so as a length it never shortens the text: the
  // first NUL or the field's cap decides. The other overloads without a length do the same.
  return new_pivot_node(input, name, kNameBytes, count, columns);
}

ExprNode* new_count_node(ExprNode* input) { return new_reduce_with_entry(input, 0, nullptr); }

ExprNode* new_agg_node(ExprNode* input, uint8_t function, ExprNode* argument) {
  return new_reduce_with_entry(input, function, argument);
}

ExprNode* new_semi_join_node(ExprNode* input, const char* name, size_t name_length, ExprNode* condition, uint8_t mode) {
  // An empty name passes, only a null one is refused. The condition is not checked and may be
  // null.
  if (input == nullptr || name == nullptr) return nullptr;
  ExprNode* node = new_expr_node(NodeKind::semi_join);
  if (node == nullptr) return nullptr;
  node->input = input;
  node->left = condition;
  set_node_name(node, name, name_length);
  node->flags = mode;
  return node;
}

ExprNode* new_semi_join_node(ExprNode* input, const char* name, ExprNode* condition, uint8_t mode) {
  return new_semi_join_node(input, name, kNameBytes, condition, mode);
}

// Holds the first pair of operands in the node itself; attach_node_add_key puts further pairs into
// the attach_keys list.
ExprNode* new_attach_node(ExprNode* input, uint16_t table, ExprNode* left, ExprNode* right, uint8_t op, uint8_t mode) {
  if (input == nullptr || left == nullptr || right == nullptr || op > kMaxCompareOp) return nullptr;
  ExprNode* node = new_expr_node(NodeKind::attach);
  if (node == nullptr) return nullptr;
  node->input = input;
  node->left = left;
  node->right = right;
  node->op = op;
  // The 16 bits are kept but the field is signed, so table 40000 is stored as -25536.
  node->table = static_cast<int16_t>(table);
  node->flags = mode;
  return node;
}

// --- expressions -------------------------------------------------------------------

ExprNode* new_expr_column(int32_t column) {
  ExprNode* node = new_expr_node(NodeKind::column_index);
  if (node == nullptr) return nullptr;
  // Goes through unsigned so that a negative number has a defined result: -1 is stored as 65535,
  // and 65537 as 1.
  node->column = static_cast<uint16_t>(static_cast<uint32_t>(column) & 0xFFFFu);
  return node;
}

ExprNode* new_column_name_node(const char* name, size_t length) {
  ExprNode* node = new_expr_node(NodeKind::column_name);
  if (node == nullptr) return nullptr;
  set_node_name(node, name, length);
  return node;
}

ExprNode* new_column_name_node(const char* name) { return new_column_name_node(name, kNameBytes); }

// Yields an ordinary column_name node with its qualifier filled in, not a kind of its own. Each
// text is cut to its own field's width.
ExprNode* new_qualified_column_node(const char* table, size_t table_length, const char* column, size_t column_length) {
  ExprNode* node = new_column_name_node(column, column_length);
  if (node == nullptr) return nullptr;
  set_node_qualifier(node, table, table_length);
  return node;
}

ExprNode* new_qualified_column_node(const char* table, const char* column) {
  return new_qualified_column_node(table, kQualifierBytes, column, kNameBytes);
}

ExprNode* new_named_expr_node(ExprNode* child, const char* name, size_t length) {
  ExprNode* node = new_expr_node(NodeKind::named);
  if (node == nullptr) return nullptr;
  node->left = child;
  set_node_name(node, name, length);
  return node;
}

ExprNode* new_named_expr_node(ExprNode* child, const char* name) {
  return new_named_expr_node(child, name, kNameBytes);
}

ExprNode* new_literal_node(Value value) {
  ExprNode* node = new_expr_node(NodeKind::literal);
  if (node == nullptr) return nullptr;
  node->value = value;
  return node;
}

ExprNode* new_compare_literal_node(const char* column, uint8_t op, Value value) {
  if (op > kMaxCompareOp) return nullptr;
  ExprNode* node = new_expr_node(NodeKind::compare);
  if (node == nullptr) return nullptr;
  node->op = op;
  node->left = new_column_name_node(column);
  // The literal comes last: once it holds the value nothing else can fail, so
  // a failure never frees the caller's value.
  if (node->left != nullptr) node->right = new_literal_node(value);
  // Covers both failures: when the column node could not be made, right is still null from the
  // zero-filled node. free_expr_tree is used because a finished column node may already hang on
  // the left.
  if (node->right == nullptr) {
    free_expr_tree(node);
    return nullptr;
  }
  return node;
}

ExprNode* new_and_node(ExprNode* left, ExprNode* right) {
  return new_operand_node(NodeKind::logical_and, left, right, nullptr);
}

ExprNode* new_is_empty_node(ExprNode* operand) {
  return new_operand_node(NodeKind::is_empty, operand, nullptr, nullptr);
}

// The values are copied bytewise into the node's block. After success their owned bytes belong to
// the node, while the array that carried them is still the caller's to release.
ExprNode* new_in_list_node(ExprNode* operand, uint64_t count, const Value* values) {
  if (operand == nullptr || count == 0 || count > kMaxListCount || values == nullptr) return nullptr;
  ExprNode* node = new_expr_node(NodeKind::in);
  if (node == nullptr) return nullptr;
  Value* block = copy_elements(count, values);
  if (block == nullptr) {
    ast_free(node);
    return nullptr;
  }
  node->left = operand;
  node->values = {count, block};
  return node;
}

ExprNode* new_either_node(ExprNode* condition, ExprNode* then_value, ExprNode* else_value) {
  return new_operand_node(NodeKind::either, condition, then_value, else_value);
}

ExprNode* new_is_value_node(ExprNode* operand) {
  return new_operand_node(NodeKind::is_value, operand, nullptr, nullptr);
}
ExprNode* new_is_blank_node(ExprNode* operand) {
  return new_operand_node(NodeKind::is_blank, operand, nullptr, nullptr);
}
ExprNode* new_not_blank_node(ExprNode* operand) {
  return new_operand_node(NodeKind::not_blank, operand, nullptr, nullptr);
}

ExprNode* new_contains_node(ExprNode* text, ExprNode* part) {
  return new_operand_node(NodeKind::contains, text, part, nullptr);
}

ExprNode* new_like_node(ExprNode* subject, ExprNode* pattern, uint32_t flags) {
  ExprNode* node = new_operand_node(NodeKind::like, subject, pattern, nullptr);
  if (node != nullptr) node->flags = flags;
  return node;
}

// The three operands go into left, right and third, whereas new_call_node_list puts its arguments
// into the args list. Code that walks a call has to look in both places.
ExprNode* new_call_node_ex(uint16_t function, ExprNode* first, ExprNode* second, ExprNode* third, uint32_t flags) {
  ExprNode* node = new_operand_node(NodeKind::call, first, second, third);
  if (node == nullptr) return nullptr;
  node->function = function;
  node->flags = flags;
  return node;
}

ExprNode* new_call_node(uint16_t function, ExprNode* first, ExprNode* second, ExprNode* third) {
  return new_call_node_ex(function, first, second, third, 0);
}

ExprNode* new_call_node_list(uint16_t function, uint64_t count, ExprNode* const* args) {
  // Only the array pointer is checked; null elements inside it are copied as they are.
  if (count == 0 || count > kMaxListCount || args == nullptr) return nullptr;
  ExprNode* node = new_expr_node(NodeKind::call);
  if (node == nullptr) return nullptr;
  ExprNode** block = copy_elements(count, args);
  if (block == nullptr) {
    ast_free(node);
    return nullptr;
  }
  node->function = function;
  node->args = {count, block};
  return node;
}

// A call of the built-in mask function, with the column as first operand and the two others after
// it.
ExprNode* new_mask_call_node(ExprNode* column, ExprNode* first, ExprNode* second, uint32_t flags) {
  return new_call_node_ex(static_cast<uint16_t>(BuiltinFunction::mask), column, first, second, flags);
}

// --- list appenders ----------------------------------------------------------------

bool show_node_add_item(ExprNode* show, const char* name, size_t name_length, ExprNode* expression) {
  if (!is_kind(show, NodeKind::show)) return false;
  // The item is put together on the stack, so a refused append leaves the list without a
  // half-filled element. A null expression is accepted.
  ShowItem item = zeroed<ShowItem>();
  set_name_field(item.name, kNameBytes, &item.name_length, name, name_length);
  item.expression = expression;
  return append_element(show->show_items, item);
}

bool show_node_add_item(ExprNode* show, const char* name, ExprNode* expression) {
  return show_node_add_item(show, name, kNameBytes, expression);
}

bool reduce_node_add_group_key(ExprNode* reduce, ExprNode* key) {
  if (!is_kind(reduce, NodeKind::reduce) || key == nullptr) return false;
  return append_element(reduce->group_keys, key);
}

bool reduce_node_add_entry(ExprNode* reduce, uint8_t function, ExprNode* argument) {
  if (!is_kind(reduce, NodeKind::reduce)) return false;
  AggEntry entry = zeroed<AggEntry>();
  entry.function = function;
  entry.argument = argument;
  return append_element(reduce->agg_entries, entry);
}

// The parts need a block of their own, made before the entry is appended. The entry's function and
// argument stay zero.
bool reduce_node_add_entries(ExprNode* reduce, uint64_t n, const AggPart* parts) {
  if (!is_kind(reduce, NodeKind::reduce) || n == 0 || n > kMaxAggParts || parts == nullptr) return false;
  AggPart* block = copy_elements(n, parts);
  if (block == nullptr) return false;
  AggEntry entry = zeroed<AggEntry>();
  entry.parts = {n, block};
  if (!append_element(reduce->agg_entries, entry)) {
    // Frees the copied block alone, not what its parts point to, because after a failure those
    // still belong to the caller.
    ast_free(block);
    return false;
  }
  return true;
}

bool reduce_node_set_entry_name(ExprNode* reduce, const char* name, size_t length) {
  if (!is_kind(reduce, NodeKind::reduce) || name == nullptr) return false;
  if (reduce->agg_entries.count == 0 || reduce->agg_entries.items == nullptr) return false;
  // Names whichever entry was added last, so the call must come after adding that entry and before
  // adding the next. Naming again replaces the earlier name.
  AggEntry& last = reduce->agg_entries.items[reduce->agg_entries.count - 1];
  set_name_field(last.name, kNameBytes, &last.name_length, name, length);
  return true;
}

bool reduce_node_set_entry_name(ExprNode* reduce, const char* name) {
  return reduce_node_set_entry_name(reduce, name, kNameBytes);
}

// A null argument is refused here, while node_add_arg stores it as an element of the same args
// list.
bool choose_node_add_arg(ExprNode* choose, ExprNode* arg) {
  if (!is_kind(choose, NodeKind::choose) || arg == nullptr) return false;
  return append_element(choose->args, arg);
}

// The pattern is moved in bytewise: after true its owned bytes belong to the arm, after false they
// are still the caller's.
bool match_node_add_arm(ExprNode* match, Value pattern, ExprNode* result) {
  if (!is_kind(match, NodeKind::match) || result == nullptr) return false;
  MatchArm arm = zeroed<MatchArm>();
  arm.pattern = pattern;
  arm.result = result;
  return append_element(match->arms, arm);
}

bool attach_node_add_key(ExprNode* attach, uint8_t op, ExprNode* left, ExprNode* right) {
  if (!is_kind(attach, NodeKind::attach) || left == nullptr || right == nullptr || op > kMaxCompareOp) {
    return false;
  }
  AttachKey key = zeroed<AttachKey>();
  key.left = left;
  key.right = right;
  key.op = op;
  return append_element(attach->attach_keys, key);
}

bool node_add_arg(ExprNode* node, ExprNode* arg) {
  if (node == nullptr) return false;
  return append_element(node->args, arg);
}

// Builds a new block of exact size and swaps it in. It does not use spare room in the old block,
// so adding values one call at a time copies the whole list each time; pass them together where
// possible.
bool node_append_values(ExprNode* node, uint64_t count, const Value* values, bool append) {
  if (node == nullptr || count == 0 || values == nullptr) return false;
  NodeList<Value>& list = node->values;
  const uint64_t present = list.items != nullptr ? list.count : 0;
  const uint64_t kept = append ? present : 0;
  // Written as a subtraction so that a huge count cannot wrap the sum. With 65000 values kept and
  // 600 to add, 65000 exceeds 65535 - 600 = 64935 and the call is refused.
  if (count > kMaxListCount || kept > kMaxListCount - count) return false;
  auto* block = static_cast<Value*>(ast_alloc((kept + count) * sizeof(Value)));
  if (block == nullptr) return false;
  if (kept > 0) std::memcpy(static_cast<void*>(block), list.items, kept * sizeof(Value));
  std::memcpy(static_cast<void*>(block + kept), values, count * sizeof(Value));
  // The old list is touched only now, when nothing can fail any more. Replaced values give back
  // their owned bytes; kept ones were moved into the new block, so freeing them here would leave
  // it with dangling pointers, and only their old block goes.
  if (!append) free_values(present, list.items);
  ast_free(list.items);
  list.items = block;
  list.count = kept + count;
  return true;
}

}  // namespace zeq
