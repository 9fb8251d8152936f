// The rules of the typing walk: which kinds each operator, comparison,
// built-in function, window aggregate, reduce aggregate and group/ranges form
// accepts, and the wording of each refusal. Pure functions of the tree and
// the provider; none changes the tree.
#include <cstdint>

#include "core/builtin_table.h"
#include "core/value.h"
#include "lang/parse/aggregates.h"
#include "lang/resolve/internal.h"
#include "lang/resolve/resolver.h"
#include "lang/resolve/typing.h"

namespace zeq {

namespace {

// Judges operand kinds, as computed by expr_value_kind, against what each construct accepts, and
// returns either success or the first refusal. Operators enter through check_operator_kinds and
// calls through check_call_args, which passes window aggregates on to a check of their own. Some
// refusals carry a text written here; a bare conflict() leaves the message empty so that the walk
// can word it. Blobs have separate checks because the kind rules do not catch them everywhere:
// their comparability class is 0, the same as untyped. The functions share no state, but within
// each the order of tests decides which refusal the user sees.
constexpr const char kBlobCompared[] = "a blob is not compared, not even with none: ask is-none, is-empty or is-value";
constexpr const char kConditionCompared[] =
    "a condition is already true or false - write it as it is (contains(ref, \"1\")) or ask the opposite of each "
    "column it reads (a != true and b != true)";
constexpr const char kTimeCounted[] = "a time of day is not counted from: + and - take dates and datetimes";
constexpr const char kTwoTimes[] =
    "two times of day have no difference: a time has no date - keep the moments as datetimes";
constexpr const char kGeoSubject[] = "near / inside / within ask where a point is: their subject is a point";
constexpr const char kHourOf[] = "hour-of takes a datetime or a time - a date has no hour";
// The LL suffix makes the whole product 64-bit. In 32-bit int, 86400 * 1000 * 1000 would already
// overflow.
constexpr int64_t kNanosPerDay = 86400LL * 1000 * 1000 * 1000;

const char* kind_name(ValueKind k) { return value_kind_name(static_cast<uint32_t>(k)); }

bool is_none(ValueKind k) { return k == ValueKind::none; }
// This and the similar tests below let an untyped operand through, because its kind is unknown
// until rows are read. A missing operand also counts as untyped and passes.
bool is_num(ValueKind k) { return k == ValueKind::none || k == ValueKind::number; }
bool is_text(ValueKind k) { return k == ValueKind::none || k == ValueKind::text; }
bool is_geo(ValueKind k) { return k == ValueKind::none || k == ValueKind::geo_point; }
bool is_date_or_datetime(ValueKind k) {
  return k == ValueKind::none || k == ValueKind::date || k == ValueKind::datetime;
}
bool is_time_or_datetime(ValueKind k) {
  return k == ValueKind::none || k == ValueKind::time || k == ValueKind::datetime;
}
// Strict, unlike the tests above: untyped is not accepted. check_additive uses it only after
// untyped operands have been let through.
bool is_day_kind(ValueKind k) { return k == ValueKind::date || k == ValueKind::datetime; }

// Wider than is_condition_kind: it adds boolean built-ins and a `choose` whose flags equal 1. A
// plain boolean column is not a condition here, so comparing it with true stays legal.
bool is_condition_node(const ExprNode* n) {
  if (is_condition_kind(n->kind)) return true;
  if (n->kind == NodeKind::choose) return n->flags == 1;
  return n->kind == NodeKind::call && is_boolean_function(n->function);
}

bool is_bool_literal(const ExprNode* n) {
  return n && n->kind == NodeKind::literal && n->value.kind == ValueKind::boolean;
}

ResolveResult conflict() { return rr_fail(ErrorCode::type_conflict); }

ResolveResult check_compare(const ExprNode* node, const SchemaProvider* p) {
  const ExprNode* l = node->left;
  const ExprNode* r = node->right;
  const auto op = static_cast<CompareOp>(node->op);
  // This has to be tested by node shape, since both sides are boolean and the class check below
  // would accept them. contains(ref, "1") compared with true is refused, on either side. A
  // condition that arrived by substitution is exempt.
  if (op == CompareOp::eq || op == CompareOp::ne) {
    if ((is_bool_literal(l) && r && is_condition_node(r) && !r->substituted) ||
        (is_bool_literal(r) && l && is_condition_node(l) && !l->substituted)) {
      return rr_fail(ErrorCode::condition_compared, kConditionCompared);
    }
  }
  ResolveResult res = check_comparison_operands(l, r, p);
  if (resolve_failed(res)) return res;
  ValueKind lk = expr_value_kind(l, p), rk = expr_value_kind(r, p);
  // Two booleans or two points share a class and so pass the check above, but they have no order.
  // One such operand is enough to refuse, even beside an untyped one.
  bool ordering = op == CompareOp::gt || op == CompareOp::ge || op == CompareOp::lt || op == CompareOp::le;
  auto unordered = [](ValueKind k) { return k == ValueKind::boolean || k == ValueKind::geo_point; };
  if (ordering && (unordered(lk) || unordered(rk))) return operands_do_not_combine(node, lk, rk);
  // All temporal kinds share class 4, so a time against a date or datetime has to be caught here,
  // for equality as well as ordering. Date against datetime passes.
  if (is_temporal_kind(lk) && is_temporal_kind(rk) && ((lk == ValueKind::time) != (rk == ValueKind::time))) {
    return operands_do_not_combine(node, lk, rk);
  }
  return resolve_ok();
}

ResolveResult check_additive(const ExprNode* node, const SchemaProvider* p) {
  ValueKind l = expr_value_kind(node->left, p), r = expr_value_kind(node->right, p);
  auto not_counted = [](ValueKind k) {
    return k == ValueKind::boolean || k == ValueKind::text || k == ValueKind::geo_point;
  };
  // Comes before the untyped shortcut, so text plus an untyped operand is refused at once: no kind
  // found later could make it legal.
  if (not_counted(r) || not_counted(l)) return conflict();
  const bool minus = node->kind == NodeKind::subtract;
  // Also ahead of the untyped shortcut, so a time is refused beside any operand that got this far,
  // an interval included. Only time minus time gets the wording about two times.
  if (l == ValueKind::time || r == ValueKind::time) {
    bool both = l == ValueKind::time && r == ValueKind::time;
    return rr_fail(ErrorCode::type_conflict, both && minus ? kTwoTimes : kTimeCounted);
  }
  if (is_none(l) || is_none(r)) return resolve_ok();
  // Accepted are number with number, day kind with interval, interval with interval, interval plus
  // day kind, and day kind minus day kind. So 5d + date is fine while 5d - date is not, and a date
  // may be subtracted from a datetime.
  bool ok = (l == ValueKind::number && r == ValueKind::number) || (is_day_kind(l) && r == ValueKind::interval) ||
            (l == ValueKind::interval && r == ValueKind::interval) ||
            (!minus && l == ValueKind::interval && is_day_kind(r)) || (minus && is_day_kind(l) && is_day_kind(r));
  return ok ? resolve_ok() : operands_do_not_combine(node, l, r);
}

ResolveResult check_multiplicative(const ExprNode* node, const SchemaProvider* p) {
  ValueKind l = expr_value_kind(node->left, p), r = expr_value_kind(node->right, p);
  bool ok = false;
  switch (node->kind) {
    case NodeKind::multiply:
      // An interval may be scaled from either side, but interval times interval is refused.
      ok = (is_num(l) && (is_num(r) || r == ValueKind::interval)) || (l == ValueKind::interval && is_num(r));
      break;
    case NodeKind::divide:
      // A number divided by an interval is refused, yet an untyped left side is allowed because it
      // may turn out to be an interval. Interval by interval is a ratio.
      ok = (is_num(l) && is_num(r)) || (is_none(l) && r == ValueKind::interval) ||
           (l == ValueKind::interval && (is_num(r) || r == ValueKind::interval));
      break;
    default: ok = is_num(l) && is_num(r); break;
  }
  return ok ? resolve_ok() : conflict();
}

// The first operand that a built-in reads: its left slot, else its first argument.
const ExprNode* first_operand(const ExprNode* call) {
  if (call->left) return call->left;
  return call->args.count > 0 ? call->args.items[0] : nullptr;
}

ResolveResult check_window_aggregate(const ExprNode* call, const SchemaProvider* p) {
  const ExprNode* x = first_operand(call);
  ValueKind k = expr_value_kind(x, p);
  uint32_t code = call->flags & 0xFF;
  switch (code) {
    case 0:
      // The count form needs a condition to count by. With no operand, or an untyped one, there is
      // nothing to refuse yet.
      if (x && !is_none(k) && k != ValueKind::boolean) return rr_fail(ErrorCode::count_needs_condition);
      return resolve_ok();
    case 2:
    case 3:
      // The message names the kind found, so it is composed here instead of being left as a bare
      // conflict.
      if (k == ValueKind::boolean || k == ValueKind::geo_point || k == ValueKind::blob) {
        ResolveResult r = conflict();
        rr_message(&r, "%s(x) in a show takes a number, a text, a date, a time or a datetime, not %s",
                   code == 2 ? "min" : "max", kind_name(k));
        return r;
      }
      return resolve_ok();
    // The remaining codes take numbers only. An interval is refused here, although
    // check_aggregate_kind accepts one for sum and avg in a reduce.
    default: return is_num(k) ? resolve_ok() : conflict();
  }
}

}  // namespace

ResolveResult blob_refusal(const char* word) {
  ResolveResult r = rr_fail(ErrorCode::type_conflict);
  rr_message(&r, "`%s` takes no blob: a blob is shown, written and asked is-none, is-empty or is-value, nothing else",
             word);
  return r;
}

// Scans the left, right and third slots and the argument list. Empty slots are fine since
// is_blob_operand answers false for null, but arms of a `match` are not among the slots scanned.
bool has_blob_operand(const ExprNode* node, const SchemaProvider* p) {
  if (!node) return false;
  if (is_blob_operand(node->left, p) || is_blob_operand(node->right, p) || is_blob_operand(node->third, p)) {
    return true;
  }
  for (uint64_t i = 0; i < node->args.count; ++i) {
    if (is_blob_operand(node->args.items[i], p)) return true;
  }
  return false;
}

ResolveResult check_blob_operands(const ExprNode* node, const SchemaProvider* p) {
  if (!has_blob_operand(node, p)) return resolve_ok();
  const char* op = node_operator_text(node);
  // Nodes without operator text cannot be named in the message and get the general wording below.
  if (op) return blob_refusal(op);
  ResolveResult r = conflict();
  rr_message(&r,
             "this operation takes no blob: a blob is shown, written and asked is-none, is-empty or is-value, "
             "nothing else");
  return r;
}

ResolveResult check_comparison_operands(const ExprNode* left, const ExprNode* right, const SchemaProvider* p) {
  // Must precede the class test: a blob has class 0, which that test treats as unknown and lets
  // through.
  if (is_blob_operand(left, p) || is_blob_operand(right, p)) {
    ResolveResult r = conflict();
    rr_message(&r, "%s", kBlobCompared);
    return r;
  }
  uint8_t a = comparable_class(expr_value_kind(left, p));
  uint8_t b = comparable_class(expr_value_kind(right, p));
  // Class 0 on either side means no verdict. Number against text (1 and 2) conflicts; number
  // against untyped passes.
  if (a != 0 && b != 0 && a != b) return conflict();
  return resolve_ok();
}

ResolveResult check_operator_kinds(const ExprNode* node, const SchemaProvider* p) {
  switch (node->kind) {
    case NodeKind::compare: return check_compare(node, p);
    case NodeKind::add:
    case NodeKind::subtract: return check_additive(node, p);
    case NodeKind::multiply:
    case NodeKind::divide:
    case NodeKind::modulo: return check_multiplicative(node, p);
    default: return resolve_ok();
  }
}

// Reports type_mismatch, a different code from conflict(), and always has a message with both
// kinds in it.
ResolveResult operands_do_not_combine(const ExprNode* node, ValueKind left, ValueKind right) {
  const char* op = node_operator_text(node);
  ResolveResult r = rr_fail(ErrorCode::type_mismatch);
  rr_message(&r, "`%s`: %s and %s do not combine", op ? op : "?", kind_name(left), kind_name(right));
  return r;
}

// Kinds must be equal, not merely comparable: a date and a datetime conflict here though they may
// be compared. Untyped entries are skipped, so (untyped, number, text) fails at the third, and an
// empty or wholly untyped list passes.
ResolveResult check_common_kind(const ExprNode* const* expressions, size_t count, const SchemaProvider* p) {
  ValueKind first = ValueKind::none;
  for (size_t i = 0; i < count; ++i) {
    ValueKind k = expr_value_kind(expressions[i], p);
    if (is_none(k)) continue;
    if (is_none(first)) {
      first = k;
    } else if (k != first) {
      return conflict();
    }
  }
  return resolve_ok();
}

// Checks kinds, not how many arguments there are: an absent operand is untyped and passes. A
// function without a table row is accepted unchecked.
ResolveResult check_call_args(const ExprNode* call, const SchemaProvider* p) {
  const ValueKind a = expr_value_kind(call->left, p);
  const ValueKind b = expr_value_kind(call->right, p);
  const ValueKind c = expr_value_kind(call->third, p);
  bool ok = true;
  const BuiltinRow* row = builtin_row(call->function);
  switch (row ? row->arguments : BuiltinArgs::none) {
    case BuiltinArgs::text: ok = is_text(a); break;
    case BuiltinArgs::texts: ok = is_text(a) && is_text(b) && is_text(c); break;
    case BuiltinArgs::texts_then_number: ok = is_text(a) && is_text(b) && is_num(c); break;
    case BuiltinArgs::rounding:
      // The step must suit the value: a number takes a number, a time or datetime takes an
      // interval such as 15m. An untyped value accepts either sort of step. Any other kind, a date
      // included, is refused with whatever step.
      if (call->flags & kCallFlagStep) {
        if (a == ValueKind::number) {
          ok = is_num(b);
        } else if (a == ValueKind::time || a == ValueKind::datetime) {
          ok = is_none(b) || b == ValueKind::interval;
        } else if (is_none(a)) {
          ok = is_num(b) || b == ValueKind::interval;
        } else {
          ok = false;
        }
      } else {
        ok = is_num(a) && is_num(b);
      }
      break;
    case BuiltinArgs::numbers: ok = is_num(a) && is_num(b); break;
    case BuiltinArgs::date: ok = is_date_or_datetime(a); break;
    case BuiltinArgs::none: break;
    case BuiltinArgs::geo_subject:
      if (!is_geo(a)) {
        ResolveResult r = conflict();
        rr_message(&r, "%s", kGeoSubject);
        return r;
      }
      break;
    case BuiltinArgs::geo_pair: ok = is_geo(a) && is_geo(b); break;
    case BuiltinArgs::number: ok = is_num(a); break;
    case BuiltinArgs::all_numbers:
      // This form reads its operands from the argument list, not from the left, right and third
      // slots. The loop stops at the first one that is not a number.
      for (uint64_t i = 0; ok && i < call->args.count; ++i) ok = is_num(expr_value_kind(call->args.items[i], p));
      break;
    case BuiltinArgs::time:
      if (!is_time_or_datetime(a)) return rr_fail(ErrorCode::type_conflict, kHourOf);
      break;
    case BuiltinArgs::window_aggregate: return check_window_aggregate(call, p);
  }
  return ok ? resolve_ok() : conflict();
}

ResolveResult check_aggregate_blob(uint8_t function, bool unique, const ExprNode* operand, const SchemaProvider* p) {
  if (!is_blob_operand(operand, p)) return resolve_ok();
  // A plain count over a blob gets the same error as a count over any other non-condition; a
  // unique count and all other aggregates get the blob wording with their name.
  if (function != static_cast<uint8_t>(AggFunc::count) || unique) return blob_refusal(aggregate_name(function));
  return rr_fail(ErrorCode::count_needs_condition);
}

// Returns only a code, so the caller attaches any message. A blob passes for min and max here;
// check_aggregate_blob is the one that refuses it.
ErrorCode check_aggregate_kind(uint8_t function, bool unique, const ExprNode* operand, const SchemaProvider* p) {
  ValueKind k = expr_value_kind(operand, p);
  bool ok = true;
  switch (static_cast<AggFunc>(function)) {
    case AggFunc::count:
      // Counting distinct values works on any kind, so the operand needs no condition.
      if (unique) return ErrorCode::none;
      return !is_none(k) && k != ValueKind::boolean ? ErrorCode::count_needs_condition : ErrorCode::none;
    case AggFunc::median:
    // Wider than sum and avg: dates, times and datetimes are accepted too, since these pick by
    // position in an order, but text is not.
    case AggFunc::percentile: ok = is_num(k) || k == ValueKind::interval || is_temporal_kind(k); break;
    case AggFunc::stddev:
    case AggFunc::variance: ok = is_num(k); break;
    case AggFunc::sum:
    case AggFunc::avg: ok = is_num(k) || k == ValueKind::interval; break;
    case AggFunc::min:
    case AggFunc::max: ok = k != ValueKind::geo_point; break;
    default: ok = false; break;
  }
  return ok ? ErrorCode::none : ErrorCode::type_conflict;
}

namespace {

// `untyped` agrees with any partner, while `refused` marks a column whose class is known and
// cannot bound a range.
enum class RangeKind : uint8_t { untyped, numbers, dates, datetimes, refused };

RangeKind range_kind(const ExprNode* key, const SchemaProvider* p) {
  const ExprNode* n = skip_named(key);
  // A key that is not a table column, such as a computed one, is left untyped and cannot cause a
  // refusal.
  if (!is_table_column(n)) return RangeKind::untyped;
  ColumnClass c = pv_column_class(p, static_cast<uint16_t>(n->table), n->column);
  if (c == ColumnClass::number) return RangeKind::numbers;
  if (c == ColumnClass::date) return RangeKind::dates;
  // Every datetime class folds into one, so a start and an end of different precision still agree.
  if (is_datetime_class(c)) return RangeKind::datetimes;
  if (c == ColumnClass::none) return RangeKind::untyped;
  return RangeKind::refused;
}

ResolveResult range_refusal(const char* message) {
  ResolveResult r = conflict();
  rr_message(&r, "%s", message);
  return r;
}

}  // namespace

ResolveResult check_group_ranges(const ExprNode* reduce, const SchemaProvider* p) {
  const uint64_t keys = reduce->group_keys.count;
  if (keys < 2) return resolve_ok();
  // The range bounds are the last two group keys, start before end; keys ahead of them are not
  // checked. Fewer than two keys means there is no pair to judge.
  RangeKind start = range_kind(reduce->group_keys.items[keys - 2], p);
  RangeKind end = range_kind(reduce->group_keys.items[keys - 1], p);
  // Tested before the comparison of the two, so that an unsuitable column gets this message and
  // not the one about differing kinds.
  if (start == RangeKind::refused || end == RangeKind::refused) {
    return range_refusal("group/ranges: start: and end: are numbers, dates or datetimes");
  }
  if (start != RangeKind::untyped && end != RangeKind::untyped && start != end) {
    return range_refusal("group/ranges: start: and end: are of one kind - both dates, both datetimes or both numbers");
  }
  // One known bound is enough to judge the gap: with an untyped start and a date end, the date
  // rules apply.
  RangeKind known = start != RangeKind::untyped ? start : end;
  const ExprNode* gap = reduce->third;
  if (known == RangeKind::untyped || !gap) return resolve_ok();
  const bool literal = gap->kind == NodeKind::literal;
  // Once the bounds are known the gap must be a literal; any other expression counts as kind none
  // and fails below. The literal's kind is raw, not normalised, which is why a row id is listed
  // beside number.
  const ValueKind gk = literal ? gap->value.kind : ValueKind::none;
  switch (known) {
    case RangeKind::numbers:
      if (!literal || (gk != ValueKind::number && gk != ValueKind::row_id)) {
        return range_refusal("group/ranges: the gap of numbers is a number - gap: 1");
      }
      break;
    case RangeKind::dates:
      if (!literal || gk != ValueKind::interval) {
        return range_refusal("group/ranges: the gap of dates is a number of days - gap: 5d");
      }
      // The payload is counted in nanoseconds. A gap of 48h leaves remainder 0 and passes as two
      // days; 36h leaves half a day and is refused.
      if (static_cast<int64_t>(gap->value.payload) % kNanosPerDay != 0) {
        return range_refusal("group/ranges: the gap of dates is whole days - gap: 1d, not hours");
      }
      break;
    case RangeKind::datetimes:
      if (!literal || gk != ValueKind::interval) {
        return range_refusal("group/ranges: the gap of datetimes is an interval - gap: 30m");
      }
      break;
    default: break;
  }
  return resolve_ok();
}

}  // namespace zeq
