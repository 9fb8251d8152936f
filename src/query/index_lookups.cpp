#include "query/index_lookups.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <new>
#include <numbers>

#include "core/builtin_ids.h"
#include "core/memory.h"
#include "query/planner.h"
#include "query/scan_stages.h"
#include "query/simple_stages.h"

namespace zeq {

namespace {

constexpr uint32_t kTestCompare = ZEQ_INDEX_TEST_COMPARE;
constexpr uint32_t kTestLike = ZEQ_INDEX_TEST_LIKE;
constexpr uint8_t kAdviseRefuse = 2;
constexpr double kEarthRadiusMetres = 6371000.0;

enum class Seek : uint8_t { equal, range, in_list, contains, geo, affix, fuzzy };

// What one seek is asked with.
struct SeekArgs {
  Seek seek = Seek::equal;
  uint16_t column = 0;
  PredicateClass predicate = PredicateClass::eq;
  uint32_t test_kind = kTestCompare;
  const Value* first = nullptr;   // equal, contains, affix, fuzzy: the value; range: low
  const Value* second = nullptr;  // range: high
  const Value* values = nullptr;
  uint32_t count = 0;
  double box[4] = {};
  uint32_t flag = 0;  // affix: 1 suffix; fuzzy: the like's options
};

// Streams that yield nothing: a refused stage, or no stream offered.
bool no_stream(const RowStream& s) { return s.next == nullptr || s.next == empty_stream_next; }

bool slot_present(const IndexManager& im, Seek seek) {
  switch (seek) {
    case Seek::equal: return im.seek_equal != nullptr;
    case Seek::range: return im.seek_range != nullptr;
    case Seek::in_list: return im.seek_in_list != nullptr;
    case Seek::contains: return im.seek_contains != nullptr;
    case Seek::geo: return im.seek_geo != nullptr;
    case Seek::affix: return im.seek_affix != nullptr;
    case Seek::fuzzy: return im.seek_fuzzy != nullptr;
  }
  return false;
}

// Slot, can-use, advise, then the seek; found only with a stream to read.
IndexLookup ask(const IndexManager* im, uint16_t table, const SeekArgs& a, uint64_t context) {
  IndexLookup out;
  if (im == nullptr || !slot_present(*im, a.seek) || im->can_use == nullptr) return out;
  if (!im->can_use(im->user, table, a.column, a.test_kind)) return out;
  const uint8_t cls = static_cast<uint8_t>(a.predicate);
  if (im->advise != nullptr && im->advise(im->user, table, a.column, cls) == kAdviseRefuse) return out;
  ZeqRowStream host{};
  switch (a.seek) {
    case Seek::equal: im->seek_equal(&host, im->user, table, a.column, host_values(a.first), context); break;
    case Seek::range:
      im->seek_range(&host, im->user, table, a.column, host_values(a.first), host_values(a.second), context);
      break;
    case Seek::in_list:
      im->seek_in_list(&host, im->user, table, a.column, host_values(a.values), a.count, context);
      break;
    case Seek::contains: im->seek_contains(&host, im->user, table, a.column, host_values(a.first), context); break;
    case Seek::geo:
      im->seek_geo(&host, im->user, table, a.column, a.box[0], a.box[1], a.box[2], a.box[3], context);
      break;
    case Seek::affix:
      im->seek_affix(&host, im->user, table, a.column, host_values(a.first), static_cast<uint8_t>(a.flag), context);
      break;
    case Seek::fuzzy: im->seek_fuzzy(&host, im->user, table, a.column, host_values(a.first), a.flag, context); break;
  }
  out.stream = open_host_stream(host, table);
  if (no_stream(out.stream)) return IndexLookup{};
  out.found = true;
  out.column = a.column;
  out.predicate_class = cls;
  return out;
}

bool is_column(const ExprNode* n) { return n != nullptr && n->kind == NodeKind::column_index; }
bool is_column_or_name(const ExprNode* n) {
  return n != nullptr && (n->kind == NodeKind::column_index || n->kind == NodeKind::column_name);
}
bool is_literal(const ExprNode* n) { return n != nullptr && n->kind == NodeKind::literal; }
bool is_value_literal(const ExprNode* n) { return is_literal(n) && n->value.kind != ValueKind::none; }

CompareOp mirrored(CompareOp op) {
  switch (op) {
    case CompareOp::gt: return CompareOp::lt;
    case CompareOp::ge: return CompareOp::le;
    case CompareOp::lt: return CompareOp::gt;
    case CompareOp::le: return CompareOp::ge;
    default: return op;
  }
}

// A comparison of a column with a literal that is not none, in either order,
// with the operator as seen from the column.
struct ColumnTest {
  uint16_t column = 0;
  CompareOp op = CompareOp::eq;
  const Value* literal = nullptr;
};

bool column_test(const ExprNode* n, ColumnTest* out) {
  if (n == nullptr || n->kind != NodeKind::compare) return false;
  const CompareOp op = static_cast<CompareOp>(n->op);
  if (op == CompareOp::ne || op == CompareOp::like || n->op > static_cast<uint8_t>(CompareOp::like)) return false;
  if (is_column(n->left) && is_value_literal(n->right)) {
    *out = ColumnTest{n->left->column, op, &n->right->value};
    return true;
  }
  if (is_value_literal(n->left) && is_column(n->right)) {
    *out = ColumnTest{n->right->column, mirrored(op), &n->left->value};
    return true;
  }
  return false;
}

bool lower_bound(CompareOp op) { return op == CompareOp::gt || op == CompareOp::ge; }
bool upper_bound(CompareOp op) { return op == CompareOp::lt || op == CompareOp::le; }

double geo_latitude(const Value& v) { return std::bit_cast<double>(v.payload); }
double geo_longitude(const Value& v) { return std::bit_cast<double>(v.data); }

void order_pair(double* low, double* high) {
  if (*high < *low) {
    const double t = *low;
    *low = *high;
    *high = t;
  }
}

// The bounding box of a geographic test on a column, from its literals.
bool geo_box(const ExprNode* call, SeekArgs* a) {
  const auto fn = static_cast<BuiltinFunction>(call->function);
  const auto point = [](const ExprNode* n) { return is_literal(n) && n->value.kind == ValueKind::geo_point; };
  double* box = a->box;
  if (fn == BuiltinFunction::geo_within) {
    if (!point(call->right) || !point(call->third)) return false;
    box[0] = geo_latitude(call->right->value);
    box[1] = geo_latitude(call->third->value);
    box[2] = geo_longitude(call->right->value);
    box[3] = geo_longitude(call->third->value);
  } else if (fn == BuiltinFunction::geo_near) {
    // The radius travels in the latitude of a point literal.
    if (!point(call->right) || !point(call->third)) return false;
    // The box around the circle on the sphere near measures on: a degree of
    // latitude is R x pi / 180 metres there, and the circle's widest
    // longitude is asin(sin(d / R) / cos(latitude)) unless it holds a pole.
    // A hair wider on every side, so rounding never leaves a point out.
    const double lat = geo_latitude(call->right->value);
    const double lon = geo_longitude(call->right->value);
    const double d = std::fabs(geo_latitude(call->third->value));
    const double angle = d / kEarthRadiusMetres;
    const double dlat = angle * 180.0 / std::numbers::pi * (1 + 1e-9) + 1e-9;
    double dlon = 360.0;
    const double c = std::cos(lat * std::numbers::pi / 180.0);
    if (angle < std::numbers::pi / 2 && lat + dlat < 90.0 && lat - dlat > -90.0 && std::sin(angle) < c) {
      dlon = std::asin(std::sin(angle) / c) * 180.0 / std::numbers::pi * (1 + 1e-9) + 1e-9;
    }
    box[0] = lat - dlat;
    box[1] = lat + dlat;
    box[2] = lon - dlon;
    box[3] = lon + dlon;
  } else if (fn == BuiltinFunction::geo_inside) {
    if (call->values.count < 3 || call->values.items == nullptr) return false;
    const Value* p = call->values.items;
    for (uint64_t i = 0; i < call->values.count; ++i) {
      if (p[i].kind != ValueKind::geo_point) return false;
    }
    box[0] = box[1] = geo_latitude(p[0]);
    box[2] = box[3] = geo_longitude(p[0]);
    for (uint64_t i = 1; i < call->values.count; ++i) {
      box[0] = std::fmin(box[0], geo_latitude(p[i]));
      box[1] = std::fmax(box[1], geo_latitude(p[i]));
      box[2] = std::fmin(box[2], geo_longitude(p[i]));
      box[3] = std::fmax(box[3], geo_longitude(p[i]));
    }
  } else {
    return false;
  }
  order_pair(&box[0], &box[1]);
  order_pair(&box[2], &box[3]);
  return true;
}

IndexLookup like_lookup(const ExprNode* n, uint16_t table, const IndexManager* im, uint64_t context) {
  if (!is_column_or_name(n->left) || !is_literal(n->right) || n->right->value.kind != ValueKind::text) return {};
  const Value& pattern = n->right->value;
  SeekArgs a;
  a.column = n->left->column;
  a.first = &pattern;
  if (im->seek_fuzzy != nullptr) {
    a.seek = Seek::fuzzy;
    a.predicate = PredicateClass::fuzzy;
    a.test_kind = kTestLike;
    a.flag = n->flags;
    IndexLookup fuzzy = ask(im, table, a, context);
    if (fuzzy.found) return fuzzy;
  }
  if (n->flags != 0) return {};
  const LikeSpan span = like_literal_span(value_bytes(pattern), pattern.payload);
  if (span.kind == 0) return {};
  Value text = pattern;
  text.owned = 0;
  text.payload = span.length;
  value_set_bytes(text, value_bytes(pattern) + span.offset);
  a.first = &text;
  a.test_kind = kTestCompare;
  a.flag = span.kind == 2 ? 1 : 0;
  a.seek = span.kind == 3 ? Seek::contains : Seek::affix;
  a.predicate = span.kind == 3 ? PredicateClass::contains : PredicateClass::affix;
  return ask(im, table, a, context);
}

IndexLookup and_lookup(const ExprNode* n, uint16_t table, const IndexManager* im, uint64_t context,
                       const ValueList* lists, uint32_t list_count) {
  IndexLookup pair = plan_range_pair(n, table, im, context);
  if (pair.found) return pair;
  IndexLookup left = plan_index_lookup(n->left, table, im, context, lists, list_count);
  IndexLookup right = plan_index_lookup(n->right, table, im, context, lists, list_count);
  if (left.found && right.found) {
    IndexLookup both;
    both.stream = open_id_intersection(left.stream, right.stream, nullptr);
    if (no_stream(both.stream)) return {};
    both.found = true;
    return both;
  }
  return left.found ? left : right;
}

IndexLookup or_lookup(const ExprNode* n, uint16_t table, const IndexManager* im, uint64_t context,
                      const ValueList* lists, uint32_t list_count) {
  SeekArgs a;
  if (im->seek_in_list != nullptr && collect_or_equalities(n, &a.column, nullptr, &a.count) && a.count > 0) {
    // On the heap: ors nest inside ands to the language's depth.
    Value* values = static_cast<Value*>(mem_alloc(uint64_t{a.count} * sizeof(Value)));
    if (values != nullptr) {
      (void)collect_or_equalities(n, &a.column, values, &a.count);
      a.seek = Seek::in_list;
      a.predicate = PredicateClass::in_list;
      a.values = values;
      IndexLookup list = ask(im, table, a, context);
      mem_free(values);
      if (list.found) return list;
    }
  }
  return plan_or_lookup(n, table, im, context, lists, list_count);
}

bool gather_or_equalities(const ExprNode* n, bool* have_column, uint16_t* column, Value* values, uint32_t* count) {
  if (n == nullptr) return false;
  if (n->kind == NodeKind::logical_or) {
    return gather_or_equalities(n->left, have_column, column, values, count) &&
           gather_or_equalities(n->right, have_column, column, values, count);
  }
  uint16_t c = 0;
  const Value* add = nullptr;
  uint64_t add_count = 0;
  if (n->kind == NodeKind::compare) {
    ColumnTest t;
    if (!column_test(n, &t) || t.op != CompareOp::eq) return false;
    c = t.column;
    add = t.literal;
    add_count = 1;
  } else if (n->kind == NodeKind::in) {
    if (!is_column(n->left) || n->subquery != nullptr) return false;
    c = n->left->column;
    add = n->values.items;
    add_count = add == nullptr ? 0 : n->values.count;
  } else {
    return false;
  }
  if (*have_column && c != *column) return false;
  *have_column = true;
  *column = c;
  if (add_count > kMaxLookupValues - *count) return false;
  for (uint64_t i = 0; i < add_count; ++i, ++*count) {
    if (values != nullptr) values[*count] = add[i];
  }
  return true;
}

}  // namespace

// ---- Helpers -----------------------------------------------------------------

uint32_t collect_conjuncts(const ExprNode* condition, const ExprNode** out, uint32_t capacity) {
  uint32_t count = 0;
  // An explicit stack keeps deep and-chains off the call stack.
  const ExprNode* stack[64];
  uint32_t depth = 0;
  if (condition != nullptr) stack[depth++] = condition;
  while (depth > 0 && count < capacity) {
    const ExprNode* n = stack[--depth];
    if (n->kind == NodeKind::logical_and && n->left != nullptr && n->right != nullptr && depth + 2 <= 64) {
      stack[depth++] = n->right;
      stack[depth++] = n->left;
    } else {
      out[count++] = n;
    }
  }
  return count;
}

bool collect_disjuncts(const ExprNode* condition, const ExprNode** out, uint32_t capacity, uint32_t* count) {
  *count = 0;
  const ExprNode* stack[64];
  uint32_t depth = 0;
  if (condition != nullptr) stack[depth++] = condition;
  while (depth > 0) {
    const ExprNode* n = stack[--depth];
    if (n->kind == NodeKind::logical_or && n->left != nullptr && n->right != nullptr) {
      if (depth + 2 > 64) return false;
      stack[depth++] = n->right;
      stack[depth++] = n->left;
    } else {
      if (*count == capacity) return false;
      out[(*count)++] = n;
    }
  }
  return true;
}

bool collect_or_equalities(const ExprNode* condition, uint16_t* column, Value* values, uint32_t* count) {
  bool have_column = false;
  *count = 0;
  return gather_or_equalities(condition, &have_column, column, values, count) && have_column;
}

LikeSpan like_literal_span(const char* pattern, size_t length) {
  LikeSpan span;
  const void* first = length == 0 ? nullptr : std::memchr(pattern, '%', length);
  if (length == 0 || pattern[0] != '%') {
    span.kind = 1;
    span.length = first == nullptr ? length : static_cast<size_t>(static_cast<const char*>(first) - pattern);
    return span.length == 0 ? LikeSpan{} : span;
  }
  size_t last = length - 1;
  while (pattern[last] != '%') --last;
  if (last != length - 1) {
    span.kind = 2;
    span.offset = last + 1;
    span.length = length - last - 1;
    return span;
  }
  size_t run_start = 1;
  for (size_t i = 1; i < length; ++i) {
    if (pattern[i] != '%') continue;
    if (i - run_start > span.length) {
      span.kind = 3;
      span.offset = run_start;
      span.length = i - run_start;
    }
    run_start = i + 1;
  }
  return span;
}

// ---- The planner's entry points ----------------------------------------------

IndexLookup plan_index_lookup(const ExprNode* condition, uint16_t table, const IndexManager* im, uint64_t index_context,
                              const ValueList* lists, uint32_t list_count) {
  const ExprNode* n = condition;
  if (n == nullptr || im == nullptr) return {};
  SeekArgs a;
  switch (n->kind) {
    case NodeKind::compare: {
      ColumnTest t;
      if (!column_test(n, &t)) return {};
      a.column = t.column;
      if (t.op == CompareOp::eq) {
        a.seek = Seek::equal;
        a.first = t.literal;
      } else {
        a.seek = Seek::range;
        a.predicate = PredicateClass::range;
        (lower_bound(t.op) ? a.first : a.second) = t.literal;
      }
      return ask(im, table, a, index_context);
    }
    case NodeKind::between:
      if (!is_column(n->left) || !is_literal(n->right) || !is_literal(n->third)) return {};
      a.seek = Seek::range;
      a.predicate = PredicateClass::range;
      a.column = n->left->column;
      a.first = &n->right->value;
      a.second = &n->third->value;
      return ask(im, table, a, index_context);
    case NodeKind::in:
      if (!is_column(n->left)) return {};
      a.seek = Seek::in_list;
      a.predicate = PredicateClass::in_list;
      a.column = n->left->column;
      if (n->subquery != nullptr) {
        if (lists == nullptr || n->plan >= list_count) return {};
        a.values = lists[n->plan].values;
        a.count = lists[n->plan].count;
      } else {
        if (n->values.count > UINT32_MAX) return {};
        a.values = n->values.items;
        a.count = static_cast<uint32_t>(n->values.count);
      }
      if (a.count == 0 || a.values == nullptr) return {};
      return ask(im, table, a, index_context);
    case NodeKind::contains:
      if (!is_column_or_name(n->left) || !is_value_literal(n->right)) return {};
      a.seek = Seek::contains;
      a.predicate = PredicateClass::contains;
      a.column = n->left->column;
      a.first = &n->right->value;
      return ask(im, table, a, index_context);
    case NodeKind::call:
      if (!is_column_or_name(n->left) || !geo_box(n, &a)) return {};
      a.seek = Seek::geo;
      a.predicate = PredicateClass::geo;
      a.column = n->left->column;
      return ask(im, table, a, index_context);
    case NodeKind::like: return like_lookup(n, table, im, index_context);
    case NodeKind::logical_and:
      if (n->left == nullptr || n->right == nullptr) return {};
      return and_lookup(n, table, im, index_context, lists, list_count);
    case NodeKind::logical_or:
      if (n->left == nullptr || n->right == nullptr) return {};
      return or_lookup(n, table, im, index_context, lists, list_count);
    default: return {};
  }
}

IndexLookup plan_range_pair(const ExprNode* condition, uint16_t table, const IndexManager* im, uint64_t index_context) {
  const ExprNode* conjuncts[kMaxLookupParts];
  const uint32_t count = collect_conjuncts(condition, conjuncts, kMaxLookupParts);
  ColumnTest tests[kMaxLookupParts];
  bool bound[kMaxLookupParts] = {};
  for (uint32_t i = 0; i < count; ++i) {
    bound[i] = column_test(conjuncts[i], &tests[i]) && (lower_bound(tests[i].op) || upper_bound(tests[i].op));
  }
  // The first pair in conjunct order: for each later conjunct, the earliest
  // one before it that bounds the same column from the other side.
  for (uint32_t j = 1; j < count; ++j) {
    if (!bound[j]) continue;
    for (uint32_t i = 0; i < j; ++i) {
      if (!bound[i] || tests[i].column != tests[j].column || lower_bound(tests[i].op) == lower_bound(tests[j].op)) {
        continue;
      }
      const ColumnTest& low = lower_bound(tests[i].op) ? tests[i] : tests[j];
      const ColumnTest& high = lower_bound(tests[i].op) ? tests[j] : tests[i];
      SeekArgs a;
      a.seek = Seek::range;
      a.predicate = PredicateClass::range;
      a.column = low.column;
      a.first = low.literal;
      a.second = high.literal;
      return ask(im, table, a, index_context);
    }
  }
  return {};
}

IndexLookup plan_or_lookup(const ExprNode* condition, uint16_t table, const IndexManager* im, uint64_t index_context,
                           const ValueList* lists, uint32_t list_count) {
  const ExprNode* disjuncts[kMaxLookupParts];
  uint32_t count = 0;
  if (!collect_disjuncts(condition, disjuncts, kMaxLookupParts, &count) || count < 2) return {};
  RowStream streams[kMaxLookupParts];
  for (uint32_t i = 0; i < count; ++i) {
    IndexLookup part = plan_index_lookup(disjuncts[i], table, im, index_context, lists, list_count);
    if (!part.found) {
      for (uint32_t k = 0; k < i; ++k) close_stream(streams[k]);
      return {};
    }
    streams[i] = part.stream;
  }
  IndexLookup out;
  out.stream = open_id_union(streams, count, nullptr);
  if (no_stream(out.stream)) return {};
  out.found = true;
  return out;
}

// ---- The host stage and the counting stage ----------------------------------------

namespace {

struct HostStreamState {
  ZeqRowStream host;
  uint64_t last = 0;
  uint8_t started = 0;
  uint16_t table = 0;
};

void host_stream_close(void* state) {
  HostStreamState* s = static_cast<HostStreamState*>(state);
  if (s->host.close != nullptr) s->host.close(s->host.state);
  mem_free(s);
}

void fail_run(RowContext& context, ErrorCode code) {
  if (context.run_error != nullptr && *context.run_error == 0) *context.run_error = static_cast<int32_t>(code);
}

bool boxed_next(void* state, ZeqRowContext* context, uint64_t* row) {
  return stream_next(*static_cast<RowStream*>(state), *reinterpret_cast<RowContext*>(context), row);
}

void boxed_close(void* state) {
  RowStream* s = static_cast<RowStream*>(state);
  close_stream(*s);
  mem_free(s);
}

}  // namespace

ZeqRowStream engine_stream_for_host(RowStream stream) {
  void* block = mem_alloc(sizeof(RowStream));
  if (block == nullptr) {
    close_stream(stream);
    return ZeqRowStream{};
  }
  return ZeqRowStream{new (block) RowStream(stream), boxed_next, boxed_close};
}

RowStream open_host_stream(const ZeqRowStream& host, uint16_t table) {
  if (host.next == boxed_next) {
    RowStream* box = static_cast<RowStream*>(host.state);
    const RowStream inner = *box;
    mem_free(box);
    return inner;
  }
  if (host.next == nullptr) {
    if (host.close != nullptr) host.close(host.state);
    return empty_stream();
  }
  void* block = mem_alloc(sizeof(HostStreamState));
  if (block == nullptr) {
    if (host.close != nullptr) host.close(host.state);
    return empty_stream();
  }
  HostStreamState* s = new (block) HostStreamState();
  s->host = host;
  s->table = table;
  return RowStream{s, host_stream_next, host_stream_close};
}

bool host_stream_next(void* state, RowContext& context, uint64_t* row) {
  HostStreamState& s = *static_cast<HostStreamState*>(state);
  uint64_t id = 0;
  if (!s.host.next(s.host.state, reinterpret_cast<ZeqRowContext*>(&context), &id)) return false;
  if (s.started != 0 && id <= s.last) {
    record_thread_error(ErrorCode::invalid_argument,
                        "the index manager's rows of table %u went from %llu to %llu: they must ascend", s.table,
                        static_cast<unsigned long long>(s.last), static_cast<unsigned long long>(id));
    fail_run(context, ErrorCode::invalid_argument);
    return false;
  }
  s.started = 1;
  s.last = id;
  // The row check of the leaf stages, on every row handed on.
  const ErrorCode check = row_budget_check(context);
  if (check != ErrorCode::none) {
    fail_run(context, check);
    return false;
  }
  *row = id;
  return true;
}

bool wrap_counting_stage(RowStream& stream, AccessObservation* observation) {
  void* block = mem_alloc(sizeof(CountingState));
  if (block == nullptr) return false;
  CountingState* s = new (block) CountingState();
  s->input = stream;
  s->observation = observation;
  stream = RowStream{s, counting_stage_next, stage_close_and_free};
  return true;
}

}  // namespace zeq
