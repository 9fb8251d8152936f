// The geographic functions: within, near, inside and distance, on a sphere of
// radius 6,371,000 metres.
#include <algorithm>
#include <bit>
#include <cmath>

#include "eval/builtins.h"
#include "eval/eval.h"
#include "eval/eval_helpers.h"

namespace zeq {
namespace {

// Points and bounds are evaluated as geo_point values that hold two doubles as raw bits, and
// builtin_geo picks the test from the call's function. Within compares the coordinates directly,
// near and distance share the haversine formula, and inside casts a ray through the polygon. The
// three tests answer false for a value that is not a point, while distance answers none.
constexpr double kRadians = 0.017453292519943295;

double latitude(const Value& v) { return std::bit_cast<double>(v.payload); }
double longitude(const Value& v) { return std::bit_cast<double>(v.data); }

// A bound of within or near: the parser's geo-point literal.
bool geo_literal(const ExprNode* node, const EvalRow* row, Value* out) {
  if (node == nullptr) return false;
  const ArgumentResult a = eval_argument(node, row);
  if (!a.status.ok() || a.value.kind != ValueKind::geo_point) return false;
  *out = a.value;
  return true;
}

}  // namespace

// One degree along a meridian gives s1 = sin(0.5 degrees), so the result is 6,371,000 * 0.0174533,
// about 111,195 metres.
double haversine_metres(double lat1, double lon1, double lat2, double lon2) {
  const double s1 = std::sin((lat2 - lat1) * kRadians / 2);
  const double s2 = std::sin((lon2 - lon1) * kRadians / 2);
  double h = s1 * s1 + std::cos(lat1 * kRadians) * std::cos(lat2 * kRadians) * s2 * s2;
  // Rounding can push h just above 1 for points on opposite sides of the sphere, and asin would
  // then give NaN. A NaN h fails the comparison and passes through.
  if (h > 1) h = 1;
  return std::asin(std::sqrt(h)) * 12742000.0;
}

// Counts the edges crossed on the way towards higher longitudes; an odd count means inside.
// Starting j at the last corner closes the ring, so the first corner need not be repeated.
bool point_in_polygon(double lat, double lon, uint64_t count, const Value* corners) {
  bool inside = false;
  for (uint64_t i = 0, j = count - 1; i < count; j = i++) {
    const double lat_i = latitude(corners[i]);
    const double lon_i = longitude(corners[i]);
    const double lat_j = latitude(corners[j]);
    const double lon_j = longitude(corners[j]);
    // The strict test on both ends counts a shared corner once and skips edges of constant
    // latitude, which also keeps the division away from zero.
    if ((lat < lat_i) != (lat < lat_j) && lon < (lat - lat_i) * (lon_j - lon_i) / (lat_j - lat_i) + lon_i) {
      inside = !inside;
    }
  }
  return inside;
}

EvalResult builtin_geo(const ExprNode* call, const EvalRow* row) {
  const ArgumentResult p = eval_argument(call->left, row);
  if (!p.status.ok()) return pass_on(p.status);
  const bool is_point = p.value.kind == ValueKind::geo_point;
  // These only reinterpret bits, so reading them before the kind is known does no harm; they are
  // used only once is_point holds.
  const double lat = latitude(p.value);
  const double lon = longitude(p.value);
  switch (static_cast<BuiltinFunction>(call->function)) {
    case BuiltinFunction::geo_within: {
      if (!is_point) return eval_bool(false);
      Value sw, ne;
      if (!geo_literal(call->right, row, &sw) || !geo_literal(call->third, row, &ne)) {
        return eval_fail(ErrorCode::internal_error);
      }
      return eval_bool(latitude(sw) <= lat && lat <= latitude(ne) && longitude(sw) <= lon && lon <= longitude(ne));
    }
    case BuiltinFunction::geo_near: {
      if (!is_point) return eval_bool(false);
      Value centre, radius;
      if (!geo_literal(call->right, row, &centre) || !geo_literal(call->third, row, &radius)) {
        return eval_fail(ErrorCode::internal_error);
      }
      // The radius literal is a geo_point too, with the metres in its latitude slot.
      return eval_bool(haversine_metres(lat, lon, latitude(centre), longitude(centre)) <= latitude(radius));
    }
    case BuiltinFunction::geo_inside:
      if (!is_point) return eval_bool(false);
      if (call->values.count < 3 || call->values.items == nullptr) return eval_fail(ErrorCode::invalid_argument);
      return eval_bool(point_in_polygon(lat, lon, call->values.count, call->values.items));
    default: {
      if (!is_point) return eval_ok(Value{});
      const ArgumentResult q = eval_argument(call->right, row);
      if (!q.status.ok()) return pass_on(q.status);
      if (q.value.kind != ValueKind::geo_point) return eval_ok(Value{});
      const double d = haversine_metres(lat, lon, latitude(q.value), longitude(q.value));
      // A point read from a damaged cell holds NaNs: no distance, rather than a NaN number.
      if (!std::isfinite(d)) return eval_ok(Value{});
      return eval_ok(number_value(decimal64_from_double(d)));
    }
  }
}

}  // namespace zeq
