// Settling the literals of a parsed statement before it runs: integer
// literals become numbers, number texts are read, datetime literals move from
// the session's zone to UTC once, and now, today and yesterday become
// literals of the statement's clock. The evaluator therefore never meets a
// clock node or an unread number text.
//
// Runs on the thread that prepares the statement (its session minute offset
// is the zone) and changes the tree in place; the tree belongs to the caller.
#pragma once

#include <cstdint>

#include "core/expr_node.h"

namespace zeq {

// The statement's clock: today as a UTC day and as a day of the zone, and the
// UTC time of day.
struct TodayContext {
  int32_t utc_day = 0;
  int32_t local_day = 0;
  uint8_t hour = 0;
  uint8_t minute = 0;
  uint8_t second = 0;
};

// Reads the system clock.
void today_in_zone(TodayContext* context, int32_t zone_minutes);
// The same for a given instant (seconds since 1970-01-01 UTC).
void today_at(TodayContext* context, int64_t unix_seconds, int32_t zone_minutes);

// Walks the whole tree (children, every list, both sides of a diff) and
// settles its literals; a second run changes nothing.
void normalize_ast_literals(ExprNode* tree, const TodayContext* context);

}  // namespace zeq
