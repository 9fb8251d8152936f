// Value and expression builders for hosts: plain records and single nodes.
// None of these calls touches a database, takes a lock or records an error,
// except that zeq_expr_scan looks its table up (without the handle's lock)
// and sets 11301 when the table is missing. Shape, name and type rules are
// left to the validation at prepare.
#include <cstring>

#include "api/export_frame.h"
#include "core/builtin_table.h"
#include "core/decimal64.h"
#include "core/expr_builders.h"
#include "core/expr_node.h"
#include "core/text_fold.h"
#include "core/value.h"
#include "schema/schema.h"
#include "zeq.h"

namespace zeq {
namespace {

// Builds the records and tree nodes that a host assembles into a query, bottom up. Each public
// value or expression is the internal record under another name: values are copied byte for byte,
// nodes are cast. The value helpers fill a Value, which is handed out as a ZeqValue or wrapped in
// a literal node; the stage and operand helpers link nodes the host already has under a new one.
// Failure is a null pointer, and since the builders refuse null for a required operand, one failed
// step carries through to the root. This assert guards the byte copies in to_public and
// from_public.
static_assert(sizeof(ZeqValue) == sizeof(Value));
// zeq_expr_sort_multi reads the host's key array in place as SortKey, so the stride and the
// position of descending must match; a change to either record has to be made in both.
static_assert(sizeof(ZeqSortKey) == sizeof(SortKey));
static_assert(offsetof(ZeqSortKey, descending) == offsetof(SortKey, descending));

// Bounds the strnlen over a host's column name: reading stops after 4096 bytes even when no
// terminator has been found, and the name is then taken as 4096 bytes long.
constexpr size_t kNameScanLimit = 4096;
// This bound is inclusive, so like itself is accepted. The three limits below are exclusive:
// median and mask are the first values refused, and the choose modes run from 0 to 2.
constexpr uint8_t kLargestCompareOp = static_cast<uint8_t>(CompareOp::like);
constexpr uint8_t kBuiltAggregates = static_cast<uint8_t>(AggFunc::median);       // count .. avg
constexpr uint16_t kHostBuiltins = static_cast<uint16_t>(BuiltinFunction::mask);  // trim .. extract
constexpr uint32_t kChooseModes = 3;

// A null pointer stays null through both casts, so callers pass optional operands and failed
// allocations through without a test.
inline ExprNode* node_of(ZeqExpr* e) { return reinterpret_cast<ExprNode*>(e); }
inline ZeqExpr* expr_of(ExprNode* n) { return reinterpret_cast<ZeqExpr*>(n); }

// Copied with memcpy rather than read through a cast pointer, which would break the aliasing rules
// for two unrelated types.
inline ZeqValue to_public(const Value& v) {
  ZeqValue out;
  std::memcpy(&out, &v, sizeof(out));
  return out;
}
inline Value from_public(const ZeqValue& v) {
  Value out;
  std::memcpy(static_cast<void*>(&out), &v, sizeof(out));
  return out;
}

// The number is held as a decimal64, not as the double's own bits, so it goes through a conversion
// here, unlike the coordinates in geo_value.
Value number_value(double x) {
  Value v;
  v.kind = ValueKind::number;
  v.payload = decimal64_from_double(x);
  return v;
}

// Any nonzero truth becomes exactly 1, so two true values have the same payload.
Value bool_value(int32_t truth) {
  Value v;
  v.kind = ValueKind::boolean;
  v.payload = truth != 0 ? 1 : 0;
  return v;
}

Value text_value(const char* text, uint32_t length) {
  Value v;
  v.kind = ValueKind::text;
  v.payload = length & 0xFFFFu;
  value_set_bytes(v, text);
  return v;
}

// The day goes through uint32_t so that a negative day fills only the low 32 bits of the payload:
// -1 is stored as 0xFFFFFFFF.
Value date_value(int32_t day) {
  Value v;
  v.kind = ValueKind::date;
  v.payload = static_cast<uint32_t>(day);
  return v;
}

// Packs one byte per part, hour lowest: 13:45:30 becomes 0x1E2D0D. Each part is cut to 8 bits so
// it cannot spill into its neighbour; ranges such as hour below 24 are not tested here.
Value time_value(int32_t hour, int32_t minute, int32_t second) {
  Value v;
  v.kind = ValueKind::time;
  v.payload = uint64_t{static_cast<uint8_t>(hour)} | uint64_t{static_cast<uint8_t>(minute)} << 8 |
              uint64_t{static_cast<uint8_t>(second)} << 16;
  return v;
}

// Shared by the three datetime kinds, which differ only in kind and in the unit of the fraction
// kept in data. The day takes bits 0 to 31, then hour, minute and second take one byte each: day 1
// at 02:03:04 is 0x0004030200000001.
Value datetime_value(ValueKind kind, int32_t day, int32_t hour, int32_t minute, int32_t second, uint64_t fraction) {
  Value v;
  v.kind = kind;
  // The day is made unsigned at 32 bits before it is widened; widening a negative day directly
  // would set all the upper bits and overwrite the time of day.
  v.payload = uint64_t{static_cast<uint32_t>(day)} | uint64_t{static_cast<uint8_t>(hour)} << 32 |
              uint64_t{static_cast<uint8_t>(minute)} << 40 | uint64_t{static_cast<uint8_t>(second)} << 48;
  v.data = fraction;
  return v;
}

Value id_value(uint64_t id) {
  Value v;
  v.kind = ValueKind::row_id;
  v.payload = id;
  return v;
}

// The raw bits of both doubles are kept, latitude in payload and longitude in data, so neither
// coordinate is rounded.
Value geo_value(double latitude, double longitude) {
  Value v;
  v.kind = ValueKind::geo_point;
  std::memcpy(&v.payload, &latitude, sizeof(double));
  std::memcpy(&v.data, &longitude, sizeof(double));
  return v;
}

// A node of the kind with its left (and right) operand; null without them.
ZeqExpr* with_operands(NodeKind kind, ZeqExpr* left, ZeqExpr* right, bool binary) {
  // On null nothing has been linked or freed, so the operands are still the caller's to release. A
  // unary call ignores right.
  if (left == nullptr || (binary && right == nullptr)) return nullptr;
  ExprNode* n = new_expr_node(kind);
  if (n == nullptr) return nullptr;
  // The operand is linked, not copied, so it must stay alive as long as the new node is used.
  n->left = node_of(left);
  if (binary) n->right = node_of(right);
  return expr_of(n);
}

// Starts a pipeline stage over its input. The callers fill in the stage's own fields afterwards,
// and only when the result is not null.
ZeqExpr* stage_over(NodeKind kind, ZeqExpr* input) {
  if (input == nullptr) return nullptr;
  ExprNode* n = new_expr_node(kind);
  if (n == nullptr) return nullptr;
  n->input = node_of(input);
  return expr_of(n);
}

ZeqExpr* literal(const Value& v) { return expr_of(new_literal_node(v)); }

// Builds the whole column, operator, literal triple in one call. Unlike with_operands it creates
// its own children, so it must also release them when a later step fails.
ZeqExpr* compare(const char* column, uint8_t op, const Value& v) {
  if (column == nullptr || op > kLargestCompareOp) return nullptr;
  ExprNode* name = new_column_name_node(column, strnlen(column, kNameScanLimit));
  // Each allocation runs only if the one before it succeeded, so testing n alone covers all three.
  ExprNode* value = name != nullptr ? new_literal_node(v) : nullptr;
  ExprNode* n = value != nullptr ? new_expr_node(NodeKind::compare) : nullptr;
  if (n == nullptr) {
    // Neither child has been attached to a parent yet, so each is freed separately. Either may be
    // null here, which free_expr_tree has to accept.
    free_expr_tree(name);
    free_expr_tree(value);
    return nullptr;
  }
  n->op = op;
  n->left = name;
  n->right = value;
  return expr_of(n);
}

}  // namespace
}  // namespace zeq

using zeq::expr_of;
using zeq::ExprNode;
using zeq::node_of;
using zeq::NodeKind;
using zeq::ValueKind;

extern "C" {

// ---- Values ---------------------------------------------------------------------

ZEQ_API ZeqValue zeq_val_none(void) { return zeq::to_public(zeq::Value{}); }
ZEQ_API ZeqValue zeq_val_id(uint64_t id) { return zeq::to_public(zeq::id_value(id)); }
ZEQ_API ZeqValue zeq_val_number(double number) { return zeq::to_public(zeq::number_value(number)); }
ZEQ_API ZeqValue zeq_val_bool(int32_t truth) { return zeq::to_public(zeq::bool_value(truth)); }
ZEQ_API ZeqValue zeq_val_string(const char* text, uint32_t length) {
  return zeq::to_public(zeq::text_value(text, length));
}
ZEQ_API ZeqValue zeq_val_date(int32_t day) { return zeq::to_public(zeq::date_value(day)); }
ZEQ_API ZeqValue zeq_val_time(int32_t hour, int32_t minute, int32_t second) {
  return zeq::to_public(zeq::time_value(hour, minute, second));
}
ZEQ_API ZeqValue zeq_val_datetime(int32_t day, int32_t hour, int32_t minute, int32_t second) {
  return zeq::to_public(zeq::datetime_value(ValueKind::datetime, day, hour, minute, second, 0));
}
ZEQ_API ZeqValue zeq_val_datetime_ms(int32_t day, int32_t hour, int32_t minute, int32_t second, uint32_t millisecond) {
  // The millisecond is cut to its low 16 bits, while the nanosecond variant below passes its full
  // 32 bits.
  return zeq::to_public(zeq::datetime_value(ValueKind::datetime_ms, day, hour, minute, second, millisecond & 0xFFFFu));
}
ZEQ_API ZeqValue zeq_val_datetime_ns(int32_t day, int32_t hour, int32_t minute, int32_t second, uint32_t nanosecond) {
  return zeq::to_public(zeq::datetime_value(ValueKind::datetime_ns, day, hour, minute, second, nanosecond));
}
ZEQ_API ZeqValue zeq_val_geo(double latitude, double longitude) {
  return zeq::to_public(zeq::geo_value(latitude, longitude));
}

// ---- Pipeline stages --------------------------------------------------------------

ZEQ_API ZeqExpr* zeq_expr_scan(ZeqDb* db, const char* table) {
  zeq::DatabaseHandle* h = zeq::as_handle(db);
  // An invalid handle or a null name returns null with no error recorded; only a missing table
  // sets the handle's code.
  if (!zeq::handle_valid(h) || table == nullptr) return nullptr;
  const zeq::Schema& schema = h->database.schema;
  const zeq::TableRecord* found = nullptr;
  // The first table whose name matches ends the loop, through the second half of the condition.
  for (uint16_t i = 0; i < schema.table_count && found == nullptr; ++i) {
    if (zeq::name_equal(schema.tables[i].name, table)) found = &schema.tables[i];
  }
  if (found == nullptr) {
    h->last_error = static_cast<int32_t>(zeq::ErrorCode::table_not_found);
    // Empties the message so that text from an earlier error is not read together with the new
    // code.
    h->message[0] = '\0';
    return nullptr;
  }
  ExprNode* scan = zeq::new_expr_node(NodeKind::scan);
  if (scan == nullptr) return nullptr;
  // The name is taken from the schema record, not from the caller's string, so the node carries
  // the catalogue's own spelling.
  zeq::set_node_name(scan, found->name);
  scan->table = static_cast<int16_t>(found->id);
  scan->by_name = 1;
  return expr_of(scan);
}

ZEQ_API ZeqExpr* zeq_expr_filter(ZeqExpr* input, ZeqExpr* condition) {
  // Tested before the stage is allocated, so a missing condition leaves no half-built node behind.
  if (condition == nullptr) return nullptr;
  ZeqExpr* n = zeq::stage_over(NodeKind::where, input);
  // A where node uses two links: input holds the rows and left holds the condition.
  if (n != nullptr) node_of(n)->left = node_of(condition);
  return n;
}

ZEQ_API ZeqExpr* zeq_expr_limit(ZeqExpr* input, int64_t count) {
  ZeqExpr* n = zeq::stage_over(NodeKind::take, input);
  // No range test here: a negative count is stored as its unsigned wraparound, so -1 becomes
  // 18446744073709551615.
  if (n != nullptr) node_of(n)->count = static_cast<uint64_t>(count);
  return n;
}

ZEQ_API ZeqExpr* zeq_expr_limit_offset(ZeqExpr* input, int64_t count, int64_t skip) {
  ZeqExpr* n = zeq::stage_over(NodeKind::take, input);
  if (n != nullptr) {
    node_of(n)->count = static_cast<uint64_t>(count);
    node_of(n)->skip = static_cast<uint64_t>(skip);
  }
  return n;
}

ZEQ_API ZeqExpr* zeq_expr_sort(ZeqExpr* input, ZeqExpr* key, int32_t descending) {
  if (input == nullptr || key == nullptr) return nullptr;
  // Zeroed first so that no field of the key is left indeterminate. It lives on this stack frame,
  // so the sort node has to keep its own copy.
  zeq::SortKey k{};
  k.key = node_of(key);
  k.descending = descending != 0 ? 1 : 0;
  return expr_of(zeq::new_sort_node(node_of(input), 1, &k));
}

ZEQ_API ZeqExpr* zeq_expr_sort_multi(ZeqExpr* input, const ZeqSortKey* keys, uint16_t count) {
  if (input == nullptr || keys == nullptr || count == 0) return nullptr;
  // The host's keys are passed as they stand, so descending is not reduced to 0 or 1 as it is in
  // zeq_expr_sort.
  return expr_of(zeq::new_sort_node(node_of(input), count, reinterpret_cast<const zeq::SortKey*>(keys)));
}

ZEQ_API ZeqExpr* zeq_expr_distinct(ZeqExpr* input, ZeqExpr* key) {
  if (input == nullptr || key == nullptr) return nullptr;
  return expr_of(zeq::new_distinct_node(node_of(input), node_of(key)));
}

ZEQ_API ZeqExpr* zeq_expr_count(ZeqExpr* input) {
  if (input == nullptr) return nullptr;
  return expr_of(zeq::new_count_node(node_of(input)));
}

ZEQ_API ZeqExpr* zeq_expr_agg(ZeqExpr* input, uint8_t function, ZeqExpr* value) {
  // The function number is tested before it reaches the node; count stands apart in zeq_expr_count
  // because it needs no value expression.
  if (input == nullptr || value == nullptr || function >= zeq::kBuiltAggregates) return nullptr;
  return expr_of(zeq::new_agg_node(node_of(input), function, node_of(value)));
}

// ---- Values in trees ----------------------------------------------------------------

ZEQ_API ZeqExpr* zeq_expr_word(const char* column) {
  if (column == nullptr) return nullptr;
  return expr_of(zeq::new_column_name_node(column, strnlen(column, zeq::kNameScanLimit)));
}

ZEQ_API ZeqExpr* zeq_expr_column(int32_t column) { return expr_of(zeq::new_expr_column(column)); }

ZEQ_API ZeqExpr* zeq_expr_literal(ZeqValue value) { return zeq::literal(zeq::from_public(value)); }
ZEQ_API ZeqExpr* zeq_expr_literal_number(double number) { return zeq::literal(zeq::number_value(number)); }
ZEQ_API ZeqExpr* zeq_expr_literal_bool(int32_t truth) { return zeq::literal(zeq::bool_value(truth)); }
ZEQ_API ZeqExpr* zeq_expr_literal_text(const char* text, uint32_t length) {
  return zeq::literal(zeq::text_value(text, length));
}
ZEQ_API ZeqExpr* zeq_expr_literal_none(void) { return zeq::literal(zeq::Value{}); }

ZEQ_API ZeqExpr* zeq_expr_cmp_word(const char* column, uint8_t op, ZeqValue value) {
  zeq::Value v = zeq::from_public(value);
  v.owned = 0;  // a host's bytes are never the tree's to free
  return zeq::compare(column, op, v);
}
ZEQ_API ZeqExpr* zeq_expr_cmp_number(const char* column, uint8_t op, double number) {
  return zeq::compare(column, op, zeq::number_value(number));
}
ZEQ_API ZeqExpr* zeq_expr_cmp_text(const char* column, uint8_t op, const char* text, uint32_t length) {
  return zeq::compare(column, op, zeq::text_value(text, length));
}
ZEQ_API ZeqExpr* zeq_expr_cmp_bool(const char* column, uint8_t op, int32_t truth) {
  return zeq::compare(column, op, zeq::bool_value(truth));
}
ZEQ_API ZeqExpr* zeq_expr_cmp_date(const char* column, uint8_t op, int32_t day) {
  return zeq::compare(column, op, zeq::date_value(day));
}
ZEQ_API ZeqExpr* zeq_expr_cmp_time(const char* column, uint8_t op, int32_t hour, int32_t minute, int32_t second) {
  return zeq::compare(column, op, zeq::time_value(hour, minute, second));
}
ZEQ_API ZeqExpr* zeq_expr_cmp_datetime(const char* column, uint8_t op, int32_t day, int32_t hour, int32_t minute,
                                       int32_t second) {
  return zeq::compare(column, op, zeq::datetime_value(ValueKind::datetime, day, hour, minute, second, 0));
}
ZEQ_API ZeqExpr* zeq_expr_cmp_datetime_ms(const char* column, uint8_t op, int32_t day, int32_t hour, int32_t minute,
                                          int32_t second, uint32_t millisecond) {
  return zeq::compare(column, op,
                      zeq::datetime_value(ValueKind::datetime_ms, day, hour, minute, second, millisecond & 0xFFFFu));
}
ZEQ_API ZeqExpr* zeq_expr_cmp_datetime_ns(const char* column, uint8_t op, int32_t day, int32_t hour, int32_t minute,
                                          int32_t second, uint32_t nanosecond) {
  return zeq::compare(column, op, zeq::datetime_value(ValueKind::datetime_ns, day, hour, minute, second, nanosecond));
}
ZEQ_API ZeqExpr* zeq_expr_cmp_id(const char* column, uint8_t op, uint64_t id) {
  return zeq::compare(column, op, zeq::id_value(id));
}

ZEQ_API ZeqExpr* zeq_expr_and(ZeqExpr* l, ZeqExpr* r) { return zeq::with_operands(NodeKind::logical_and, l, r, true); }
ZEQ_API ZeqExpr* zeq_expr_or(ZeqExpr* l, ZeqExpr* r) { return zeq::with_operands(NodeKind::logical_or, l, r, true); }
ZEQ_API ZeqExpr* zeq_expr_not(ZeqExpr* o) { return zeq::with_operands(NodeKind::logical_not, o, nullptr, false); }
ZEQ_API ZeqExpr* zeq_expr_is_none(ZeqExpr* o) { return zeq::with_operands(NodeKind::is_none, o, nullptr, false); }
ZEQ_API ZeqExpr* zeq_expr_not_none(ZeqExpr* o) { return zeq::with_operands(NodeKind::not_none, o, nullptr, false); }
ZEQ_API ZeqExpr* zeq_expr_is_empty(ZeqExpr* o) { return zeq::with_operands(NodeKind::is_empty, o, nullptr, false); }
ZEQ_API ZeqExpr* zeq_expr_not_empty(ZeqExpr* o) { return zeq::with_operands(NodeKind::not_empty, o, nullptr, false); }
ZEQ_API ZeqExpr* zeq_expr_add(ZeqExpr* l, ZeqExpr* r) { return zeq::with_operands(NodeKind::add, l, r, true); }
ZEQ_API ZeqExpr* zeq_expr_sub(ZeqExpr* l, ZeqExpr* r) { return zeq::with_operands(NodeKind::subtract, l, r, true); }
ZEQ_API ZeqExpr* zeq_expr_mul(ZeqExpr* l, ZeqExpr* r) { return zeq::with_operands(NodeKind::multiply, l, r, true); }
ZEQ_API ZeqExpr* zeq_expr_div(ZeqExpr* l, ZeqExpr* r) { return zeq::with_operands(NodeKind::divide, l, r, true); }
ZEQ_API ZeqExpr* zeq_expr_mod(ZeqExpr* l, ZeqExpr* r) { return zeq::with_operands(NodeKind::modulo, l, r, true); }
ZEQ_API ZeqExpr* zeq_expr_concat(ZeqExpr* l, ZeqExpr* r) { return zeq::with_operands(NodeKind::concat, l, r, true); }
ZEQ_API ZeqExpr* zeq_expr_neg(ZeqExpr* o) { return zeq::with_operands(NodeKind::negate, o, nullptr, false); }
ZEQ_API ZeqExpr* zeq_expr_contains(ZeqExpr* text, ZeqExpr* part) {
  return zeq::with_operands(NodeKind::contains, text, part, true);
}

ZEQ_API ZeqExpr* zeq_expr_cast_to(ZeqExpr* operand, uint8_t kind) {
  const auto k = static_cast<ValueKind>(kind);
  // Only these five targets are accepted; time, row_id, geo_point and the two finer datetime kinds
  // are refused before a node is allocated.
  if (k != ValueKind::number && k != ValueKind::boolean && k != ValueKind::text && k != ValueKind::date &&
      k != ValueKind::datetime) {
    return nullptr;
  }
  ZeqExpr* n = zeq::with_operands(NodeKind::cast, operand, nullptr, false);
  if (n != nullptr) node_of(n)->cast_kind = kind;
  return n;
}

ZEQ_API ZeqExpr* zeq_expr_builtin(uint16_t function, ZeqExpr* first, ZeqExpr* second, ZeqExpr* third, uint32_t flags) {
  // Only the first argument is required; a null second or third is handed on as an absent one.
  if (function >= zeq::kHostBuiltins || first == nullptr) return nullptr;
  return expr_of(zeq::new_call_node_ex(function, node_of(first), node_of(second), node_of(third), flags));
}

// Creates the node without arguments, its mode kept in flags; zeq_expr_choose_add_arg then adds
// them one call at a time.
ZEQ_API ZeqExpr* zeq_expr_choose_alloc(uint32_t mode) {
  if (mode >= zeq::kChooseModes) return nullptr;
  ExprNode* n = zeq::new_expr_node(NodeKind::choose);
  if (n != nullptr) n->flags = mode;
  return expr_of(n);
}

// Returns 0 on success and 1 on failure, not a negative error code like the exports that take a
// handle.
ZEQ_API int32_t zeq_expr_choose_add_arg(ZeqExpr* choose, ZeqExpr* argument) {
  if (choose == nullptr || argument == nullptr) return 1;
  return zeq::choose_node_add_arg(node_of(choose), node_of(argument)) ? 0 : 1;
}

// Call it on the root only: the builders link operands into their parent, so freeing a linked node
// by itself would leave the parent with a dangling pointer.
ZEQ_API void zeq_expr_free(ZeqExpr* tree) { zeq::free_expr_tree(node_of(tree)); }

}  // extern "C"
