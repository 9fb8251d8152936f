#include "exec/schema_standins.h"

#include "core/memory.h"
#include "schema/schema.h"

namespace zeq {
namespace {

Status unsupported(const char* what) {
  set_thread_last_error(ErrorCode::unsupported, "%s is not built yet", what);
  return status_of(ErrorCode::unsupported);
}

bool table_has_computed(const Schema& schema, int16_t table) {
  if (table <= 0) return false;
  const TableRecord* t = schema_table_by_id(schema, static_cast<uint16_t>(table));
  for (uint16_t c = 0; t != nullptr && c < t->column_count; ++c) {
    if ((t->columns[c].flags & kColumnFlagComputed) != 0) return true;
  }
  return false;
}

bool reads_computed(const ExprNode* node, const Schema& schema, uint32_t depth) {
  if (node == nullptr || depth > 4000) return false;
  if (table_has_computed(schema, node->table)) return true;
  if (reads_computed(node->input, schema, depth + 1) || reads_computed(node->left, schema, depth + 1) ||
      reads_computed(node->right, schema, depth + 1) || reads_computed(node->third, schema, depth + 1) ||
      reads_computed(node->subquery, schema, depth + 1)) {
    return true;
  }
  for (uint64_t i = 0; i < node->args.count; ++i) {
    if (reads_computed(node->args.items[i], schema, depth + 1)) return true;
  }
  for (uint64_t i = 0; i < node->show_items.count; ++i) {
    if (reads_computed(node->show_items.items[i].expression, schema, depth + 1)) return true;
  }
  for (uint64_t i = 0; i < node->attach_keys.count; ++i) {
    if (reads_computed(node->attach_keys.items[i].left, schema, depth + 1) ||
        reads_computed(node->attach_keys.items[i].right, schema, depth + 1)) {
      return true;
    }
  }
  if (node->two_source != nullptr && (reads_computed(node->two_source->left, schema, depth + 1) ||
                                      reads_computed(node->two_source->right, schema, depth + 1))) {
    return true;
  }
  return false;
}

}  // namespace

Status expand_computed_columns(ExprNode** pipeline, DatabaseHandle& handle, FormulaTextList* /*list*/,
                               bool /*widen*/) {
  if (pipeline == nullptr || !reads_computed(*pipeline, handle.database.schema, 0)) return status_ok();
  return unsupported("reading a table with computed columns (their formulas are compiled by a later module)");
}

Status bind_computed_columns(ExprNode** tree, DatabaseHandle& handle, uint16_t default_table,
                             FormulaTextList* /*list*/) {
  if (tree == nullptr || *tree == nullptr || !table_has_computed(handle.database.schema, static_cast<int16_t>(default_table))) {
    return status_ok();
  }
  return unsupported("a statement on a table with computed columns");
}

Status dispatch_ddl_op(DatabaseHandle& /*handle*/, DdlPayload& payload) {
  const uint8_t op = payload.op;
  if (op == 7 || op >= kDdlOpCount) {
    set_thread_last_error(ErrorCode::internal_error, "schema operation %u does not exist", op);
    return status_of(ErrorCode::internal_error);
  }
  if (op == 0) return unsupported("table/create");
  if (op >= 1 && op <= 6) return unsupported("this schema change (table/extend, table/remove, table/rename, table/drop)");
  if (op >= 8 && op <= 11) return unsupported("the table listings (table/list, table/info, table/all, table/system)");
  if (op == 18 || op == 19) return unsupported("index marks (index/create, index/drop)");
  return unsupported("this schema operation");
}

int32_t watch_create_validate(DatabaseHandle& /*handle*/, const DdlPayload& /*payload*/) {
  set_thread_last_error(ErrorCode::unsupported, "%s", "watch/create is not built yet");
  return static_cast<int32_t>(ErrorCode::unsupported);
}

}  // namespace zeq
