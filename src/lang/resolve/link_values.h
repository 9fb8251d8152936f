// The rules for values written into link columns by insert and change: a
// link column stores no value of its own, its value is the list of ids of the
// rows it links to (or none), so the target must be addressable by id and the
// value must be written out rather than read from a row.
#pragma once

#include <cstdint>

#include "core/expr_node.h"
#include "lang/resolve/schema_provider.h"

namespace zeq {

// 11503 when the value names rows of a link's target that has no id column.
// A column that is no link, or a provider that cannot say, passes.
ResolveResult check_link_value_target(const ExprNode* value, uint16_t table, uint16_t column,
                                      const SchemaProvider* provider);
// Whether the tree reads a value from the current row (a column or an item reference).
bool expr_reads_row(const ExprNode* tree);

}  // namespace zeq
