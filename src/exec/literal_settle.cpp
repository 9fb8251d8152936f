/*
 * Rewrites the constants of an expression tree in place, so that later stages see finished values.
 * normalize_ast_literals takes a lone literal straight to settle_literal and gives other trees to
 * settle, which works below a node before it changes the node itself. Clock nodes take their
 * values from a TodayContext filled beforehand by today_at or today_in_zone, so several of them in
 * one statement agree on the moment. Datetime literals use the calling thread's session offset
 * instead.
 */
#include "exec/literal_settle.h"

#include "core/civil_time.h"
#include "core/decimal_arith.h"
#include "core/expr_builders.h"
#include "core/status.h"
#include "platform/clock.h"

namespace zeq {
namespace {

void settle_value(Value* v) {
  // The payload goes in as an integer and comes out as a decimal. The kind changes with it, so a
  // second call leaves the value alone.
  if (v->kind == ValueKind::row_id) {
    v->kind = ValueKind::number;
    v->payload = decimal_from_u64(v->payload);
  }
}

void settle_literal(ExprNode* node) {
  Value& v = node->value;
  if (v.kind == ValueKind::row_id) {
    settle_value(&v);
  } else if (v.kind == ValueKind::number && node->name_length > 0) {
    Decimal64 d = kDecimal64NaN;
    const uint16_t n = node->name_length < kNameBytes ? node->name_length : kNameBytes - 1;
    parse_decimal_text(node->name, n, &d);
    v.payload = d;
    // A length of 0 marks the text as read, so a second run does not parse it again.
    node->name_length = 0;
    node->name[0] = '\0';
  } else if (is_datetime_kind(v.kind) && node->zone_given == 0) {
    const int32_t offset = thread_session_offset();
    // Taking off the zone's minutes may lead below 0 or past a day. At offset 120, 00:30 gives
    // 1800 - 7200 = -5400: floor_div answers -1 and floor_mod 81000, which is 22:30 of the day
    // before. Truncating division would keep the wrong day.
    const int64_t seconds = int64_t{value_hour(v)} * 3600 + int64_t{value_minute(v)} * 60 + value_second(v) -
                            int64_t{offset} * 60;
    const int64_t day = int64_t{value_day(v)} + floor_div(seconds, 86400);
    const int64_t rest = floor_mod(seconds, 86400);
    const uint64_t sub = v.data;
    v = make_datetime_value(v.kind, static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(day))),
                            static_cast<uint32_t>(rest / 3600), static_cast<uint32_t>((rest / 60) % 60),
                            static_cast<uint32_t>(rest % 60), 0);
    // The rebuild replaced the whole value, so the data word saved before it is put back.
    // zone_given then keeps a second run from shifting the time again.
    v.data = sub;
    node->zone_given = 1;
  }
}

void settle_clock(ExprNode* node, const TodayContext* today) {
  Value v;
  // Flags 0 asks for the moment, written in UTC and marked so that settle_literal does not shift
  // it. Other flags ask for a date in the zone: 2 for the day before, the rest for the day itself.
  if (node->flags == 0) {
    v = make_datetime_value(ValueKind::datetime, today->utc_day, today->hour, today->minute, today->second, 0);
    node->zone_given = 1;
  } else {
    v = make_date_value(node->flags == 2 ? today->local_day - 1 : today->local_day);
  }
  node->kind = NodeKind::literal;
  node->value = v;
  node->flags = 0;
}

void settle(ExprNode* node, const TodayContext* today, uint32_t depth) {
  if (node == nullptr || depth > 100000) return;
  settle(node->input, today, depth + 1);
  settle(node->left, today, depth + 1);
  settle(node->right, today, depth + 1);
  settle(node->third, today, depth + 1);
  settle(node->subquery, today, depth + 1);
  for (uint64_t i = 0; i < node->agg_entries.count; ++i) {
    AggEntry& e = node->agg_entries.items[i];
    settle(e.argument, today, depth + 1);
    for (uint64_t k = 0; k < e.parts.count; ++k) settle(e.parts.items[k].operand, today, depth + 1);
  }
  for (uint64_t i = 0; i < node->group_keys.count; ++i) settle(node->group_keys.items[i], today, depth + 1);
  for (uint64_t i = 0; i < node->show_items.count; ++i) settle(node->show_items.items[i].expression, today, depth + 1);
  for (uint64_t i = 0; i < node->values.count; ++i) settle_value(&node->values.items[i]);
  for (uint64_t i = 0; i < node->args.count; ++i) settle(node->args.items[i], today, depth + 1);
  for (uint64_t i = 0; i < node->arms.count; ++i) {
    settle_value(&node->arms.items[i].pattern);
    settle(node->arms.items[i].result, today, depth + 1);
  }
  for (uint64_t i = 0; i < node->sort_keys.count; ++i) settle(node->sort_keys.items[i].key, today, depth + 1);
  for (uint64_t i = 0; i < node->attach_keys.count; ++i) {
    settle(node->attach_keys.items[i].left, today, depth + 1);
    settle(node->attach_keys.items[i].right, today, depth + 1);
  }
  if (node->two_source != nullptr) {
    settle(node->two_source->left, today, depth + 1);
    settle(node->two_source->right, today, depth + 1);
    for (uint16_t i = 0; i < node->two_source->precision_count && i < 64; ++i) {
      settle(node->two_source->precision_values[i], today, depth + 1);
    }
  }
  // This has to follow the children: in a negated 5 the operand has by now turned from an integer
  // into a number, which the folding test below requires.
  if (node->kind == NodeKind::literal) {
    settle_literal(node);
  } else if (node->kind == NodeKind::clock) {
    settle_clock(node, today);
  } else if (node->kind == NodeKind::negate && node->left != nullptr && node->left->kind == NodeKind::literal &&
             node->left->value.kind == ValueKind::number && node->left->left == nullptr) {
    ExprNode* operand = node->left;
    const Decimal64 d = operand->value.payload;
    // The operand is unlinked before it is freed, and its payload was read before that.
    node->left = nullptr;
    free_expr_tree(operand);
    node->kind = NodeKind::literal;
    node->value = Value{};
    node->value.kind = ValueKind::number;
    // Flipping the top bit changes the sign without arithmetic, while NaN stays the one fixed
    // pattern.
    node->value.payload = decimal64_is_nan(d) ? kDecimal64NaN : (d ^ (1ull << 63));
  }
}

// A literal with nothing below it: the value of most inserted items.
bool leaf_literal(const ExprNode* node) {
  // These are the same children and lists that settle walks. One added there must be tested here
  // too, or a literal carrying it would miss the walk.
  return node->kind == NodeKind::literal && node->input == nullptr && node->left == nullptr && node->right == nullptr &&
         node->third == nullptr && node->subquery == nullptr && node->agg_entries.count == 0 &&
         node->group_keys.count == 0 && node->show_items.count == 0 && node->values.count == 0 &&
         node->args.count == 0 && node->arms.count == 0 && node->sort_keys.count == 0 && node->attach_keys.count == 0 &&
         node->two_source == nullptr;
}

}  // namespace

void today_at(TodayContext* context, int64_t unix_seconds, int32_t zone_minutes) {
  *context = TodayContext{};
  // Flooring keeps the time of day within 0 to 86399 for instants before 1970 too: -1 gives the
  // day before the epoch at 23:59:59.
  const int64_t utc_day = floor_div(unix_seconds, 86400) + kUnixEpochDay;
  const int64_t rest = floor_mod(unix_seconds, 86400);
  context->utc_day = static_cast<int32_t>(utc_day);
  context->hour = static_cast<uint8_t>(rest / 3600);
  context->minute = static_cast<uint8_t>((rest / 60) % 60);
  context->second = static_cast<uint8_t>(rest % 60);
  // At 84600 seconds (23:30 UTC) and zone 60, the sum 88200 falls in day 1, so local_day is one
  // past utc_day.
  context->local_day = zone_minutes == 0
                           ? context->utc_day
                           : static_cast<int32_t>(floor_div(unix_seconds + int64_t{zone_minutes} * 60, 86400) +
                                                  kUnixEpochDay);
}

void today_in_zone(TodayContext* context, int32_t zone_minutes) {
  today_at(context, platform::wall_seconds(), zone_minutes);
}

void normalize_ast_literals(ExprNode* tree, const TodayContext* context) {
  if (tree == nullptr || context == nullptr) return;
  if (leaf_literal(tree)) {
    settle_literal(tree);
    return;
  }
  settle(tree, context, 0);
}

}  // namespace zeq
