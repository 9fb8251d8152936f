// Checks of query trees that a host built through the zeq_expr_* builders
// rather than from text. Such a tree is already bound (scans by table id,
// columns by number), but may still be malformed; these checks refuse it with
// 10001 and a sentence for the host programmer as subject, before it is
// prepared. They read the tree and the provider's column_count only, and
// change nothing.
#pragma once

#include <cstdint>

#include "core/expr_node.h"
#include "lang/resolve/schema_provider.h"

namespace zeq {

// The table read where no table is read (no scan yet, or after a reduce).
constexpr uint16_t kNoTableRead = 0xFFFF;

// A whole pipeline; *table receives the table its rows belong to, or
// kNoTableRead after a reduce. Also applies the diff-width and window rules.
ResolveResult validate_expr_tree(const ExprNode* tree, const SchemaProvider* provider, uint16_t* table);
// One stage and, first, the stages below it.
ResolveResult validate_pipeline_node(const ExprNode* stage, const SchemaProvider* provider, uint16_t* table);
// One value expression against the table read (kNoTableRead for none).
ResolveResult validate_value_node(const ExprNode* node, uint16_t table, const SchemaProvider* provider);

}  // namespace zeq
