// The tails of a comparison: between, in and not in (value lists, comparison
// chains and sub-queries), and the geographic tests within, near and inside.
#include <algorithm>
#include <charconv>

#include "core/ast_alloc.h"
#include "core/civil_time.h"
#include "core/expr_builders.h"
#include "lang/parse/node_helpers.h"
#include "lang/parse/parser.h"

namespace zeq {

namespace {

// Builds the expression tree for whatever follows the left operand of a comparison. `between`
// becomes two comparisons under an and; `in` becomes a value-list node, an or-chain of equality
// comparisons or a sub-query node; the geographic tests become calls of built-in functions with
// points as arguments. Each tail parser takes over `left`: it ends up in the result or is freed,
// and a null return leaves the caller nothing to release. Apart from parse_in_subquery, which
// starts inside the bracket, they expect the parser on the keyword and step over it themselves.
const char kBetweenColumn[] = "`between` requires a column name on its left side";
const char kBetweenAnd[] = "`between LO and HI` requires `and` between the bounds";
const char kInBracket[] =
    "`in` expects a square-bracket set: a value list `in [\"a\", \"b\"]` or a sub-query `in [from t show [c]]`";
const char kInEmpty[] = "`in` needs at least one value";
const char kInComma[] = "values in `in` / `not in` must be comma-separated, e.g. in [\"a\", \"b\"]";
const char kGeoField[] = "expected a named field in the geo block";
const char kGeoColon[] = "expected ':' after the field name";
const char kGeoNumber[] = "expected a number (geo coordinates / radius)";
const char kNearRadius[] = "near: radius must be non-negative (meters)";
const char kInsideLimit[] = "inside: polygon is limited to 256 vertices";
const char kInsideFew[] = "inside: a polygon needs at least 3 vertices";

// Also the size of the corner array that parse_inside keeps on the stack, so a higher limit costs
// stack space on each call.
constexpr uint32_t kMaxPolygonCorners = 256;
// Limit of the compact value list, not of `in` itself: the next item makes parse_in switch to
// comparisons.
constexpr uint64_t kMaxInValues = 65535;

}  // namespace

// `x between 1 and 5` becomes (x >= 1) and (x <= 5), so both bounds are included. The left side
// appears twice in that tree, which is why it must be a bare column name.
ExprNode* parse_between(Parser* p, ExprNode* left) {
  if (left->kind != NodeKind::column_name) {
    free_expr_tree(left);
    parser_fail_message(p, ErrorCode::malformed_input, kBetweenColumn);
    return nullptr;
  }
  // The bounds sit two levels down: and over two comparisons.
  LevelGuard and_level(p);
  // Both guards stay alive until the function returns, so the bounds are parsed with the two extra
  // levels already counted.
  LevelGuard compare_level(p);
  if (!and_level.ok() || !compare_level.ok()) {
    free_expr_tree(left);
    return nullptr;
  }
  parser_advance(p);
  // Read as an additive expression, not a full one, so that the `and` between the bounds is left
  // for the check below.
  ExprNode* low = parse_additive(p);
  if (!low) {
    free_expr_tree(left);
    return nullptr;
  }
  if (!parser_word_is(p, "and")) {
    free_expr_tree(left);
    free_expr_tree(low);
    parser_fail_message(p, ErrorCode::malformed_input, kBetweenAnd);
    return nullptr;
  }
  parser_advance(p);
  ExprNode* high = parse_additive(p);
  if (!high) {
    free_expr_tree(left);
    free_expr_tree(low);
    return nullptr;
  }
  // Each comparison needs an operand of its own, since a node shared by two parents would be freed
  // twice. The original is released once both copies have been tried.
  ExprNode* first = copy_operand(p, left);
  ExprNode* second = first ? copy_operand(p, left) : nullptr;
  free_expr_tree(left);
  if (!second) {
    free_expr_tree(first);
    free_expr_tree(low);
    free_expr_tree(high);
    return nullptr;
  }
  ExprNode* ge = make_compare(p, 3, first, low);
  // Here low and the first copy have already been handed to make_compare, so only what it has not
  // seen is freed.
  if (!ge) {
    free_expr_tree(second);
    free_expr_tree(high);
    return nullptr;
  }
  ExprNode* le = make_compare(p, 5, second, high);
  if (!le) {
    free_expr_tree(ge);
    return nullptr;
  }
  ExprNode* both = new_and_node(ge, le);
  if (!both) {
    free_expr_tree(ge);
    free_expr_tree(le);
    parser_out_of_memory(p);
  }
  return both;
}

namespace {

// Holds the items of `in [...]` in one of two forms: plain values as long as every item is a
// suitable literal, then an or-chain of comparisons. Once chain is set no more values are
// collected. height is the height of the chain, kept so that the nesting limit can be checked
// without walking the tree.
struct InList {
  Value* values = nullptr;
  uint64_t count = 0;
  uint64_t capacity = 0;
  ExprNode* chain = nullptr;
  uint32_t height = 0;
};

// Releases the contents of the first count values, then the block, then the chain. Values already
// moved out must have been blanked or dropped from count before this runs.
void free_in_list(InList* list) {
  free_values(list->count, list->values);
  ast_free(list->values);
  list->values = nullptr;
  list->count = 0;
  free_expr_tree(list->chain);
  list->chain = nullptr;
}

// Takes over v on success only; after a false return the caller still has to release it.
bool collect_value(Parser* p, InList* list, Value v) {
  if (list->count == list->capacity) {
    // Grows 8, 16, 32 and so on, with the last step cut from 65536 to 65535. parse_in stops
    // collecting at that count, so a full list of maximum size is not grown again.
    uint64_t capacity = list->capacity == 0 ? 8 : std::min<uint64_t>(list->capacity * 2, kMaxInValues);
    void* grown = ast_realloc(list->values, capacity * sizeof(Value));
    if (!grown) {
      parser_out_of_memory(p);
      return false;
    }
    list->values = static_cast<Value*>(grown);
    list->capacity = capacity;
  }
  list->values[list->count++] = v;
  return true;
}

// left-copy = item, joined to the or-chain of the comparison form.
bool add_comparison(Parser* p, InList* list, const ExprNode* left, uint32_t left_height, ExprNode* item,
                    uint32_t item_height) {
  // The chain leans to the left and gains one level per item. With left_height 1 and items of
  // height 0, each comparison has height 2; the chain is 2 high after the first item, 3 after the
  // second and 4 after the third.
  uint32_t compare_height = 1 + std::max(left_height, item_height);
  uint32_t height = list->chain ? 1 + std::max(list->height, compare_height) : compare_height;
  // Checked before anything is allocated, so that a refused height leaves only the item to free.
  // On every failure the item is gone, and the caller must not free it again.
  if (!parser_raise_height(p, height)) {
    free_expr_tree(item);
    return false;
  }
  ExprNode* copy = copy_operand(p, left);
  if (!copy) {
    free_expr_tree(item);
    return false;
  }
  ExprNode* comparison = make_compare(p, 0, copy, item);
  if (!comparison) return false;
  if (list->chain) {
    ExprNode* joined = make_binary(p, NodeKind::logical_or, list->chain, comparison);
    // Stored even when null: the old chain was handed to make_binary, and keeping the old pointer
    // would let free_in_list release it a second time.
    list->chain = joined;
    if (!joined) return false;
  } else {
    list->chain = comparison;
  }
  list->height = height;
  return true;
}

// The first item that is no plain literal turns the collected values into comparisons.
bool switch_to_comparisons(Parser* p, InList* list, const ExprNode* left, uint32_t left_height) {
  for (uint64_t i = 0; i < list->count; ++i) {
    Value v = list->values[i];
    // The value now belongs to the literal node. Blanking the slot keeps free_in_list from
    // releasing it again if a later step fails.
    list->values[i] = Value{};
    ExprNode* literal = literal_node_or_fail(p, v);
    // Only datetimes written with their zone are collected (see parse_in).
    if (literal && is_datetime_kind(v.kind)) literal->zone_given = 1;
    if (!literal || !add_comparison(p, list, left, left_height, literal, 0)) return false;
  }
  // The contents have moved into the chain but the block itself remains; parse_in releases it.
  list->count = 0;
  return true;
}

// A null node passes through, so a failure in building the test stays a failure under `not`.
ExprNode* wrap_not(Parser* p, ExprNode* node, bool negated) {
  if (!node || !negated) return node;
  return make_unary(p, NodeKind::logical_not, node);
}

}  // namespace

// left_height is the height of the tree under `left`; it is needed because each comparison in the
// chain carries a copy of that tree.
ExprNode* parse_in(Parser* p, ExprNode* left, bool negated, uint32_t left_height) {
  parser_advance(p);
  mark_expected(p, Expect::open_bracket);
  if (p->current.kind != LexTokenKind::open_bracket) {
    free_expr_tree(left);
    parser_fail_message(p, ErrorCode::malformed_input, kInBracket);
    return nullptr;
  }
  parser_advance(p);
  skip_newlines(p);
  // The word `from` right after the bracket decides for a sub-query; ownership of `left` goes
  // along with the call.
  if (parser_word_is(p, "from")) return parse_in_subquery(p, left, negated);
  mark_expected(p, Expect::close_bracket);
  if (p->current.kind == LexTokenKind::close_bracket) {
    free_expr_tree(left);
    parser_fail_message(p, ErrorCode::empty_required_block, kInEmpty);
    return nullptr;
  }
  InList list;
  for (;;) {
    // Measures the height of this item alone, which add_comparison needs; the mark is closed even
    // when the item failed to parse.
    HeightMark mark = height_begin(p);
    ExprNode* item = parse_expression(p);
    uint32_t item_height = height_end(p, mark);
    if (!item) break;
    // A datetime written without a zone stays a literal node, which settling
    // moves from the session's zone to UTC; a value in the list has no room
    // for that mark.
    bool collectable = !list.chain && item->kind == NodeKind::literal && !is_text_number_literal(item) &&
                       !(is_datetime_kind(item->value.kind) && item->zone_given == 0) && list.count < kMaxInValues;
    if (collectable) {
      Value v = item->value;
      // Blanked before the node is freed, because the value lives on in v and its text must not be
      // released with the node.
      item->value = Value{};
      free_expr_tree(item);
      if (!collect_value(p, &list, v)) {
        free_values(1, &v);
        break;
      }
    } else {
      if (!list.chain && !switch_to_comparisons(p, &list, left, left_height)) {
        free_expr_tree(item);
        break;
      }
      if (!add_comparison(p, &list, left, left_height, item, item_height)) break;
    }
    skip_newlines(p);
    mark_expected(p, Expect::close_bracket);
    bool closed = p->current.kind == LexTokenKind::close_bracket;
    // A comma directly before the closing bracket is accepted: `in [1, 2,]` equals `in [1, 2]`.
    if (!closed && p->current.kind == LexTokenKind::comma) {
      parser_advance(p);
      skip_newlines(p);
      mark_expected(p, Expect::close_bracket);
      if (p->current.kind != LexTokenKind::close_bracket) continue;
      closed = true;
    }
    if (closed) {
      parser_advance(p);
      ExprNode* result = nullptr;
      if (list.chain) {
        // Every comparison holds its own copy of `left`, so the original can go. Freeing the bare
        // block is enough, since its count is 0 whenever a chain exists.
        free_expr_tree(left);
        ast_free(list.values);
        result = list.chain;
        list.chain = nullptr;
      } else {
        // On success the node carries the contents of the values and only the block is released
        // afterwards. On failure both the values and `left` still belong to this function.
        result = new_in_list_node(left, list.count, list.values);
        if (!result) {
          free_in_list(&list);
          free_expr_tree(left);
          parser_out_of_memory(p);
          return nullptr;
        }
        ast_free(list.values);
      }
      return wrap_not(p, result, negated);
    }
    parser_fail_message(p, ErrorCode::malformed_input, kInComma);
    break;
  }
  free_in_list(&list);
  free_expr_tree(left);
  return nullptr;
}

// Entered with the parser on `from`, after parse_in has consumed the opening bracket; the closing
// one is consumed here.
ExprNode* parse_in_subquery(Parser* p, ExprNode* left, bool negated) {
  ExprNode* query = parse_subquery(p);
  if (!query) {
    free_expr_tree(left);
    return nullptr;
  }
  skip_newlines(p);
  if (!expect_token(p, LexTokenKind::close_bracket)) {
    free_expr_tree(left);
    free_expr_tree(query);
    return nullptr;
  }
  ExprNode* node = new_expr_node(NodeKind::in);
  if (!node) {
    free_expr_tree(left);
    free_expr_tree(query);
    parser_out_of_memory(p);
    return nullptr;
  }
  node->left = left;
  node->subquery = query;
  return wrap_not(p, node, negated);
}

bool read_geo_number(Parser* p, double* out) {
  *out = 0;
  bool negative = false;
  // The sign is a token of its own before the number, so -4.5 arrives as a minus and 4.5 and is
  // put together at the end.
  if (p->current.kind == LexTokenKind::minus) {
    negative = true;
    parser_advance(p);
  }
  mark_expected(p, Expect::number);
  const LexToken& t = p->current;
  // Input that ends here is reported as incomplete, not malformed, which sets an unfinished
  // statement apart from a wrong one.
  if (t.kind == LexTokenKind::end) {
    parser_fail(p, ErrorCode::incomplete_input);
    return false;
  }
  if (t.kind != LexTokenKind::int_number && t.kind != LexTokenKind::decimal) {
    parser_fail_message(p, ErrorCode::malformed_input, kGeoNumber);
    return false;
  }
  // Separators are dropped before the conversion: 1_000 is a thousand.
  char digits[64];
  size_t n = 0;
  for (int32_t i = 0; i < t.length && n < sizeof(digits) - 1; ++i) {
    if (t.text[i] != '_') digits[n++] = t.text[i];
  }
  double value = 0;
  std::from_chars(digits, digits + n, value);
  *out = negative ? -value : value;
  parser_advance(p);
  return true;
}

// Reads `[a, b]` in the order written. parse_within uses it for two bounds of one axis, so the
// output names fit only the calls that read a point.
bool read_geo_pair(Parser* p, double* latitude, double* longitude) {
  mark_expected(p, Expect::open_bracket);
  if (!expect_token(p, LexTokenKind::open_bracket)) return false;
  skip_newlines(p);
  if (!read_geo_number(p, latitude)) return false;
  if (!expect_token(p, LexTokenKind::comma)) return false;
  skip_newlines(p);
  if (!read_geo_number(p, longitude)) return false;
  skip_newlines(p);
  mark_expected(p, Expect::close_bracket);
  return expect_token(p, LexTokenKind::close_bracket);
}

// Asks for one given field, which fixes the order inside a block: lat before lon, center before
// radius.
bool expect_geo_field(Parser* p, const char* field) {
  mark_expected(p, Expect::word);
  if (!parser_word_is(p, field)) {
    parser_fail_message(p, ErrorCode::malformed_input, kGeoField);
    return false;
  }
  parser_advance(p);
  if (p->current.kind != LexTokenKind::colon) {
    parser_fail_message(p, ErrorCode::malformed_input, kGeoColon);
    return false;
  }
  parser_advance(p);
  return true;
}

namespace {

// The call of a geographic test, or null with the operand and literals freed.
ExprNode* geo_call(Parser* p, uint16_t function, ExprNode* left, Value first, Value second) {
  ExprNode* a = literal_node_or_fail(p, first);
  ExprNode* b = a ? literal_node_or_fail(p, second) : nullptr;
  ExprNode* call = b ? new_call_node(function, left, a, b) : nullptr;
  if (!call) {
    free_expr_tree(left);
    free_expr_tree(a);
    free_expr_tree(b);
    parser_out_of_memory(p);
  }
  return call;
}

bool open_geo_block(Parser* p) {
  parser_advance(p);
  mark_expected(p, Expect::open_bracket);
  if (!expect_token(p, LexTokenKind::open_bracket)) return false;
  skip_newlines(p);
  return true;
}

}  // namespace

// Accepts `within [lat: [52, 50] lon: [4, 7]]`, with no comma between the fields. The bounds of an
// axis may come in either order: min and max turn this example into the corners (50, 4) and (52,
// 7).
ExprNode* parse_within(Parser* p, ExprNode* left) {
  double lat1 = 0, lat2 = 0, lon1 = 0, lon2 = 0;
  bool ok = open_geo_block(p) && expect_geo_field(p, "lat") && read_geo_pair(p, &lat1, &lat2);
  if (ok) {
    skip_newlines(p);
    ok = expect_geo_field(p, "lon") && read_geo_pair(p, &lon1, &lon2);
  }
  if (ok) {
    skip_newlines(p);
    mark_expected(p, Expect::close_bracket);
    ok = expect_token(p, LexTokenKind::close_bracket);
  }
  if (!ok) {
    free_expr_tree(left);
    return nullptr;
  }
  return geo_call(p, static_cast<uint16_t>(BuiltinFunction::geo_within), left,
                  geo_point_value(std::min(lat1, lat2), std::min(lon1, lon2)),
                  geo_point_value(std::max(lat1, lat2), std::max(lon1, lon2)));
}

// The radius travels as the first coordinate of a second point, because geo_call passes two point
// values; the other coordinate is a filler 0.0.
ExprNode* parse_near(Parser* p, ExprNode* left) {
  double lat = 0, lon = 0, radius = 0;
  bool ok = open_geo_block(p) && expect_geo_field(p, "center") && read_geo_pair(p, &lat, &lon);
  if (ok) {
    skip_newlines(p);
    ok = expect_geo_field(p, "radius") && read_geo_number(p, &radius);
  }
  if (ok) {
    skip_newlines(p);
    mark_expected(p, Expect::close_bracket);
    ok = expect_token(p, LexTokenKind::close_bracket);
  }
  // The sign is checked after the whole block has been read, so a syntax error further on in the
  // block is reported first. A radius of 0 is accepted.
  if (ok && radius < 0) {
    parser_fail_message(p, ErrorCode::malformed_input, kNearRadius);
    ok = false;
  }
  if (!ok) {
    free_expr_tree(left);
    return nullptr;
  }
  return geo_call(p, static_cast<uint16_t>(BuiltinFunction::geo_near), left, geo_point_value(lat, lon),
                  geo_point_value(radius, 0.0));
}

ExprNode* parse_inside(Parser* p, ExprNode* left) {
  if (!open_geo_block(p)) {
    free_expr_tree(left);
    return nullptr;
  }
  Value corners[kMaxPolygonCorners];
  uint32_t count = 0;
  for (;;) {
    // Checked at the top of each round, so an empty list and a comma after the last corner both
    // reach the end of the loop; too few corners are refused after it.
    mark_expected(p, Expect::close_bracket);
    if (p->current.kind == LexTokenKind::close_bracket) break;
    if (p->current.kind == LexTokenKind::end) {
      parser_fail(p, ErrorCode::incomplete_input);
      free_expr_tree(left);
      return nullptr;
    }
    // Tested before a further pair is read: 256 corners followed by ']' pass, while a 257th would
    // be written past the array.
    if (count == kMaxPolygonCorners) {
      parser_fail_message(p, ErrorCode::malformed_input, kInsideLimit);
      free_expr_tree(left);
      return nullptr;
    }
    double lat = 0, lon = 0;
    if (!read_geo_pair(p, &lat, &lon)) {
      free_expr_tree(left);
      return nullptr;
    }
    corners[count++] = geo_point_value(lat, lon);
    skip_newlines(p);
    // The comma is optional; corners may also be separated by newlines or simply follow one
    // another.
    if (p->current.kind == LexTokenKind::comma) {
      parser_advance(p);
      skip_newlines(p);
    }
  }
  parser_advance(p);
  if (count < 3) {
    parser_fail_message(p, ErrorCode::malformed_input, kInsideFew);
    free_expr_tree(left);
    return nullptr;
  }
  ExprNode* call = new_call_node_ex(static_cast<uint16_t>(BuiltinFunction::geo_inside), left, nullptr, nullptr, 0);
  if (!call) {
    free_expr_tree(left);
    parser_out_of_memory(p);
    return nullptr;
  }
  if (!node_append_values(call, count, corners, false)) {
    // From here `left` belongs to the call node, so freeing the call releases it as well.
    free_expr_tree(call);
    parser_out_of_memory(p);
    return nullptr;
  }
  return call;
}

}  // namespace zeq
