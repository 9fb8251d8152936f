// Helpers the planner's modules share: the messages of a refused stage and
// the schema look-up they all make. The run's thread only.
#pragma once

#include <cstdint>

#include "core/expr_node.h"
#include "core/status.h"
#include "schema/schema.h"

namespace zeq {

// Records 80001 naming the verb (and stores it in the slot).
ErrorCode unsupported_verb(int32_t* slot, const char* verb);
// Records 90001 "the planner met <what>: a check before it let it pass".
ErrorCode planner_fault(int32_t* slot, const char* what);
// A sort lies below the chain before its source.
bool sort_below(const ExprNode* chain);
// The table record, or null without a schema or table.
const TableRecord* table_of(const Schema* schema, uint16_t table);

}  // namespace zeq
